#pragma once
// Reading and writing record arrays (u16 count, u8 stride, records) inside the codec.

#include "proto/records.hpp"
#include "proto/wire.hpp"

namespace veskaloom::proto::wire {

// Reads one array and validates every record once, so that the returned view can decode
// its records again without failing.
template <typename T>
Outcome<RecordList<T>, DecodeError> read_record_array(Reader& in) {
    if (in.remaining() < 3) return DecodeError::truncated();
    const std::size_t count = in.take_u16();
    const std::size_t stride = in.take_u8();
    if (stride < RecordFormat<T>::min_stride) return DecodeError::invalid_field("record stride too small");
    if (in.remaining() < count * stride) return DecodeError::truncated();
    const ByteView bytes = in.take(count * stride);
    for (std::size_t i = 0; i < count; ++i) {
        VK_TRY(RecordFormat<T>::decode(bytes.subspan(i * stride, stride)));
    }
    return RecordList<T>::from_wire(bytes, count, stride);
}

// Writes one array at the full stride; the caller has sized `out` with record_array_len.
template <typename T>
Outcome<void, EncodeError> write_record_array(Writer& out, const RecordList<T>& list) {
    if (list.size() > 0xffff) return EncodeError::too_long();
    out.put_u16(static_cast<u16>(list.size()));
    out.put_u8(static_cast<u8>(RecordFormat<T>::stride));
    for (const T& record : list) {
        VK_TRY(RecordFormat<T>::encode(record, out.reserve(RecordFormat<T>::stride)));
    }
    return {};
}

// Appends one array in its wire form: a received array byte for byte (short records stay
// short), records handed in at the full stride.
template <typename T>
Outcome<void, EncodeError> append_record_array(ByteBuffer& out, const RecordList<T>& list) {
    const std::size_t start = out.size();
    if (list.is_from_wire()) {
        out.resize(start + 3);
        Writer header(MutableByteView(out).subspan(start));
        header.put_u16(static_cast<u16>(list.size()));
        header.put_u8(static_cast<u8>(list.wire_stride()));
        out.insert(out.end(), list.wire_bytes().begin(), list.wire_bytes().end());
        return {};
    }
    out.resize(start + record_array_len(list));
    Writer records(MutableByteView(out).subspan(start));
    if (auto written = write_record_array(records, list); !written) {
        out.resize(start);
        return written.error();
    }
    return {};
}

}  // namespace veskaloom::proto::wire
