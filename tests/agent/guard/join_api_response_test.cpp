/*
 * Checks how a probe reply is read and judged without opening a socket. ChunkedReader stands in
 * for the connection and feeds read_reply_head in pieces, while is_join_api_response sorts
 * complete or cut-off replies into three answers.
 */
#include <gtest/gtest.h>

#include "agent/guard/probe.hpp"
#include "agent/guard/reply_reader.hpp"

namespace veskaloom::guard {
namespace {

struct ReplyCase {
    std::string name;
    std::string reply;
    ProbeAnswer answer;
};

TEST(IsJoinApiResponse, Cases) {
    // The start of the reply is decisive: anything but HTTP/1 in upper case is inconclusive. After
    // that the status must be three characters starting with 2, and a text/html content type in
    // the head, in any letter case, rules the API out. The last case has a status of four bytes
    // but three characters.
    const std::vector<ReplyCase> cases{
        {"json_200", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{}", ProbeAnswer::join_api},
        {"html_200", "HTTP/1.1 200 OK\r\ncontent-type:  text/html\r\n\r\n", ProbeAnswer::not_join_api},
        {"html_mixed_case", "HTTP/1.1 200 OK\r\nCONTENT-TYPE: Text/HTML; charset=utf-8\r\n\r\n",
         ProbeAnswer::not_join_api},
        {"html_after_the_head_is_body", "HTTP/1.1 200 OK\r\n\r\nContent-Type: text/html\r\n",
         ProbeAnswer::join_api},
        {"status_404", "HTTP/1.1 404 Not Found\r\n\r\n", ProbeAnswer::not_join_api},
        {"http10_204_without_headers", "HTTP/1.0 204 No Content\r\n\r\n", ProbeAnswer::join_api},
        {"status_without_reason", "HTTP/1.1 200", ProbeAnswer::join_api},
        {"four_digit_status", "HTTP/1.1 2000 OK\r\n\r\n", ProbeAnswer::not_join_api},
        {"two_digit_status", "HTTP/1.1 20 OK\r\n\r\n", ProbeAnswer::not_join_api},
        {"no_space", "HTTP/1.1\r\n\r\n", ProbeAnswer::not_join_api},
        {"http2", "HTTP/2 200\r\n\r\n", ProbeAnswer::inconclusive},
        {"short", "HTTP/1", ProbeAnswer::inconclusive},
        {"lower_case_http", "http/1.1 200 OK\r\n\r\n", ProbeAnswer::inconclusive},
        {"three_characters_not_bytes", "HTTP/1.1 2\xc3\xa9x OK\r\n\r\n", ProbeAnswer::join_api},
    };
    for (const ReplyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_join_api_response(as_bytes(c.reply)), c.answer);
    }
}

// Hands out a text in chunks of at most `chunk` bytes.
struct ChunkedReader {
    std::string text;
    std::size_t chunk = 1024;
    std::size_t at = 0;
    int reads = 0;

    // Once the text is used up n is 0, so the end shows as a read of no bytes, not as an empty
    // optional.
    std::optional<std::size_t> operator()(MutableByteView buffer) {
        ++reads;
        const std::size_t n = std::min({chunk, buffer.size(), text.size() - at});
        std::copy_n(text.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
        at += n;
        return n;
    }
};

TEST(ReadReplyHead, StopsAtTheEndOfTheHead) {
    // The head is 25 bytes long, so the third chunk of 10 ends at byte 30 and brings in the 5
    // bytes "body ".
    ChunkedReader reader{"HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody that is not read", 10};
    const ByteBuffer head = read_reply_head(std::ref(reader));
    EXPECT_EQ(as_text(head), "HTTP/1.1 200 OK\r\nA: b\r\n\r\nbody ");
}

TEST(ReadReplyHead, StopsAtOnceWhenTheReplyIsNotHttp1) {
    ChunkedReader reader{"SSH-2.0-OpenSSH\r\n" + std::string(5000, 'x'), 4};
    // std::ref keeps the read count on this reader and not on a copy.
    const ByteBuffer head = read_reply_head(std::ref(reader));
    EXPECT_EQ(as_text(head), "SSH-");
    EXPECT_EQ(reader.reads, 1);
}

TEST(ReadReplyHead, StopsAt8192BytesWithoutAnEnd) {
    // The 20020 bytes never contain a blank line, so only the limit ends the reading.
    ChunkedReader reader{"HTTP/1.1 200 OK\r\nX: " + std::string(20000, 'y')};
    const ByteBuffer head = read_reply_head(std::ref(reader));
    EXPECT_EQ(head.size(), k_probe_read_limit);
    EXPECT_EQ(is_join_api_response(head), ProbeAnswer::join_api);
}

}  // namespace
}  // namespace veskaloom::guard
