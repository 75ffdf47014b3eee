// The API client against a real HTTP server on loopback.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import { createApiClient, LocalApiError, startSession, ticketOf, TOKEN_KEY, type AccessState } from "../src/lib/api";

const TOKEN = "ab".repeat(32);
const TICKET = "0f".repeat(32);

interface Seen {
  method: string;
  url: string;
  authorization?: string;
  contentType?: string;
  body: string;
}

let server: Server;
let origin = "";
let seen: Seen[] = [];

// Answers by path: what the agent (or something in its place) may say.
function answer(request: IncomingMessage, body: string, response: ServerResponse): void {
  const send = (status: number, text: string, type = "application/json") => {
    response.writeHead(status, { "content-type": type });
    response.end(text);
  };
  const error = (status: number, code: string, message: string) => send(status, JSON.stringify({ error: { code, message } }));
  switch (request.url) {
    case "/local/v1/status":
      return send(200, JSON.stringify({ state: "online" }));
    case "/local/v1/claim":
      return send(202, body);
    case "/local/v1/stopping":
      return error(503, "stopping", "Veskaloom is stopping.");
    case "/local/v1/unauthorized":
      return error(401, "unauthorized", "This page needs a fresh link. Run veskaloom open to get one.");
    case "/local/v1/plain-error":
      return send(500, "<html>oops</html>", "text/html");
    case "/local/v1/odd-error":
      return send(409, JSON.stringify({ error: { code: 5 } }));
    case "/local/v1/not-json":
      return send(200, "{", "application/json");
    case "/local/v1/session": {
      const ticket = (JSON.parse(body) as { ticket?: string }).ticket;
      return ticket === TICKET
        ? send(200, JSON.stringify({ token: TOKEN }))
        : error(401, "ticket_used", "This link was already used or is too old. Run veskaloom open to get a new one.");
    }
    case "/local/v1/empty-token-session":
      return send(200, JSON.stringify({ token: "" }));
    default:
      return error(404, "not_found", "No such thing.");
  }
}

beforeAll(async () => {
  server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk: Buffer) => (body += chunk.toString()));
    request.on("end", () => {
      seen.push({
        method: request.method ?? "",
        url: request.url ?? "",
        authorization: request.headers.authorization,
        contentType: request.headers["content-type"],
        body,
      });
      answer(request, body, response);
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
});

afterAll(() => new Promise<void>((resolve) => server.close(() => resolve())));

class MemoryStorage {
  items = new Map<string, string>();
  getItem(key: string) {
    return this.items.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    this.items.set(key, value);
  }
  removeItem(key: string) {
    this.items.delete(key);
  }
}

let storage: MemoryStorage;
let access: AccessState[];
const againstServer: typeof fetch = (input, init) => fetch(origin + String(input), init);
const client = (fetcher: typeof fetch = againstServer) =>
  createApiClient({ fetch: fetcher, storage, setAccess: (state) => access.push(state) });

beforeEach(() => {
  seen = [];
  storage = new MemoryStorage();
  storage.setItem(TOKEN_KEY, TOKEN);
  access = [];
});

async function failure(call: Promise<unknown>): Promise<LocalApiError> {
  const error = await call.then(
    () => null,
    (thrown: unknown) => thrown,
  );
  expect(error).toBeInstanceOf(LocalApiError);
  return error as LocalApiError;
}

describe("API client", () => {
  it("sends the token and reads the answer's JSON", async () => {
    await expect(client().get("status")).resolves.toEqual({ state: "online" });
    expect(seen[0]).toMatchObject({ method: "GET", url: "/local/v1/status", authorization: `Bearer ${TOKEN}`, body: "" });
    expect(seen[0].contentType).toBeUndefined();
  });

  it("posts JSON, an empty object when there is nothing to say", async () => {
    await expect(client().post("claim")).resolves.toEqual({});
    await client().post("claim", { on: true });
    expect(seen.map((request) => [request.method, request.contentType, request.body])).toEqual([
      ["POST", "application/json", "{}"],
      ["POST", "application/json", '{"on":true}'],
    ]);
  });

  it.each([
    ["stopping", 503, "stopping", "Veskaloom is stopping."],
    ["plain-error", 500, "unexpected", "HTTP 500"],
    ["odd-error", 409, "unexpected", "HTTP 409"],
    ["not-json", 200, "unexpected", "HTTP 200"],
    ["nothing-here", 404, "not_found", "No such thing."],
  ])("%s fails with status %s and code %s", async (path, status, code, message) => {
    const error = await failure(client().get(path));
    expect([error.status, error.code, error.message]).toEqual([status, code, message]);
    expect(access).toEqual([]);
    expect(storage.getItem(TOKEN_KEY)).toBe(TOKEN);
  });

  it("forgets the token on 401 and the page's access expires", async () => {
    const error = await failure(client().get("unauthorized"));
    expect([error.status, error.code]).toEqual([401, "unauthorized"]);
    expect(storage.getItem(TOKEN_KEY)).toBeNull();
    expect(access).toEqual(["expired"]);
  });

  it("without a token sends nothing and has no link", async () => {
    storage.removeItem(TOKEN_KEY);
    const error = await failure(client().get("status"));
    expect([error.status, error.code, error.message]).toEqual([401, "unauthorized", "No access token."]);
    expect(access).toEqual(["no_link"]);
    expect(seen).toEqual([]);
  });

  it("an agent that does not answer is stopped", async () => {
    const closed = createServer();
    await new Promise<void>((resolve) => closed.listen(0, "127.0.0.1", resolve));
    const port = (closed.address() as AddressInfo).port;
    await new Promise<void>((resolve) => closed.close(() => resolve()));
    const error = await failure(client((input, init) => fetch(`http://127.0.0.1:${port}${String(input)}`, init)).get("status"));
    expect([error.status, error.code, error.message]).toEqual([0, "stopped", "Veskaloom is not answering."]);
  });
});

describe("session start", () => {
  const env = () => ({ fetch: againstServer, storage });

  it.each([
    [`#ticket=${TICKET}`, TICKET],
    [`#ticket=${TICKET.toUpperCase()}`, null],
    [`#ticket=${TICKET.slice(1)}`, null],
    [`#ticket=${TICKET}0`, null],
    [`#ticket=${TICKET}&x=1`, null],
    ["#settings", null],
    ["", null],
  ])("the fragment %j carries the ticket %j", (fragment, ticket) => expect(ticketOf(fragment)).toBe(ticket));

  it("exchanges a ticket once for the token", async () => {
    storage.removeItem(TOKEN_KEY);
    await expect(startSession(env(), `#ticket=${TICKET}`)).resolves.toBe("ok");
    expect(storage.getItem(TOKEN_KEY)).toBe(TOKEN);
    expect(seen).toEqual([
      { method: "POST", url: "/local/v1/session", authorization: undefined, contentType: "application/json", body: `{"ticket":"${TICKET}"}` },
    ]);
  });

  it.each([
    ["a used ticket without a token", `#ticket=${"11".repeat(32)}`, false, "link_used"],
    ["a used ticket with a token", `#ticket=${"11".repeat(32)}`, true, "ok"],
    ["no ticket without a token", "", false, "no_link"],
    ["no ticket with a token", "", true, "ok"],
    ["a malformed ticket without a token", `#ticket=${TICKET.toUpperCase()}`, false, "no_link"],
  ])("%s", async (_, fragment, hasToken, state) => {
    if (!hasToken) storage.removeItem(TOKEN_KEY);
    await expect(startSession(env(), fragment)).resolves.toBe(state);
  });

  it("an answer without a token, or no answer, does not give access", async () => {
    storage.removeItem(TOKEN_KEY);
    const emptyToken: typeof fetch = (_, init) => fetch(`${origin}/local/v1/empty-token-session`, init);
    await expect(startSession({ fetch: emptyToken, storage }, `#ticket=${TICKET}`)).resolves.toBe("link_used");
    const unreachable: typeof fetch = () => Promise.reject(new TypeError("Failed to fetch"));
    await expect(startSession({ fetch: unreachable, storage }, `#ticket=${TICKET}`)).resolves.toBe("link_used");
    expect(storage.getItem(TOKEN_KEY)).toBeNull();
  });
});
