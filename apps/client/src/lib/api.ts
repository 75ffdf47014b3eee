// The client of the agent's JSON API under /local/v1/: the app token as a bearer token, JSON
// bodies, and one error type for every way a call can fail.

export type AccessState = "ok" | "no_link" | "link_used" | "expired";

export const TOKEN_KEY = "veskaloom.token";
const API_ROOT = "/local/v1/";

export class LocalApiError extends Error {
  // status 0: the agent did not answer at all.
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
    this.name = "LocalApiError";
  }
}

// What the client needs of the page: the network, the tab's session storage, and who to tell
// when access is lost.
export interface ApiEnvironment {
  fetch: typeof fetch;
  storage: Pick<Storage, "getItem" | "setItem" | "removeItem">;
  setAccess: (state: AccessState) => void;
}

export interface ApiClient {
  get<T>(path: string): Promise<T>;
  post<T>(path: string, body?: unknown): Promise<T>;
}

// Requests never use the browser's cache and carry no cookies or other credentials.
const REQUEST_DEFAULTS: RequestInit = { cache: "no-store", credentials: "omit" };

interface ErrorBody {
  error?: { code?: unknown; message?: unknown };
}

async function errorOf(response: Response): Promise<LocalApiError> {
  let body: ErrorBody | null = null;
  try {
    body = (await response.json()) as ErrorBody;
  } catch {
    // not JSON: the general code below
  }
  const error = body && typeof body === "object" ? body.error : undefined;
  if (error && typeof error.code === "string" && typeof error.message === "string") {
    return new LocalApiError(response.status, error.code, error.message);
  }
  return new LocalApiError(response.status, "unexpected", `HTTP ${response.status}`);
}

export function createApiClient(env: ApiEnvironment): ApiClient {
  async function call<T>(method: "GET" | "POST", path: string, body?: unknown): Promise<T> {
    const token = env.storage.getItem(TOKEN_KEY);
    if (!token) {
      env.setAccess("no_link");
      throw new LocalApiError(401, "unauthorized", "No access token.");
    }
    const headers: Record<string, string> = { authorization: `Bearer ${token}` };
    const init: RequestInit = { ...REQUEST_DEFAULTS, method, headers };
    if (method === "POST") {
      headers["content-type"] = "application/json";
      init.body = JSON.stringify(body ?? {});
    }
    let response: Response;
    try {
      response = await env.fetch(API_ROOT + path, init);
    } catch {
      throw new LocalApiError(0, "stopped", "Veskaloom is not answering.");
    }
    if (!response.ok) {
      const error = await errorOf(response);
      if (response.status === 401) {
        env.storage.removeItem(TOKEN_KEY);
        env.setAccess("expired");
      }
      throw error;
    }
    try {
      return (await response.json()) as T;
    } catch {
      throw new LocalApiError(response.status, "unexpected", `HTTP ${response.status}`);
    }
  }
  return {
    get: (path) => call("GET", path),
    post: (path, body) => call("POST", path, body),
  };
}

// A ticket is "#ticket=" and 64 lower-case hexadecimal digits; anything else in the fragment is
// dropped unsent.
const TICKET_FRAGMENT = /^#ticket=([0-9a-f]{64})$/;

export function ticketOf(fragment: string): string | null {
  return TICKET_FRAGMENT.exec(fragment)?.[1] ?? null;
}

// Exchanges a one-time ticket for the app token; gives the access state the page starts in.
export async function startSession(
  env: Omit<ApiEnvironment, "setAccess">,
  fragment: string,
): Promise<AccessState> {
  const ticket = ticketOf(fragment);
  const stored = (): boolean => Boolean(env.storage.getItem(TOKEN_KEY));
  if (ticket === null) return stored() ? "ok" : "no_link";
  try {
    const response = await env.fetch(API_ROOT + "session", {
      ...REQUEST_DEFAULTS,
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ ticket }),
    });
    if (response.ok) {
      const answer = (await response.json()) as { token?: unknown };
      if (typeof answer?.token === "string" && answer.token !== "") {
        env.storage.setItem(TOKEN_KEY, answer.token);
        return "ok";
      }
    }
  } catch {
    // no answer: as a refused ticket
  }
  return stored() ? "ok" : "link_used";
}
