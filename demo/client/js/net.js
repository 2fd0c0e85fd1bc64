// Requests to the page's own origin. Every request has a time limit, so a server that never
// answers turns into a visible error instead of a page that waits forever.

export const FETCH_TIMEOUT_MS = 20000;

export class RequestError extends Error {}

export async function fetchWithTimeout(url, options = {}, timeoutMs = FETCH_TIMEOUT_MS) {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), timeoutMs);
  try {
    const response = await fetch(url, { ...options, signal: controller.signal });
    // The body is read under the same time limit: a server may stall after the header.
    const body = await response.arrayBuffer();
    return { response, body };
  } catch (e) {
    if (e && e.name === "AbortError") {
      throw new RequestError(`${url}: no answer within ${timeoutMs / 1000} s`);
    }
    throw new RequestError(`${url}: ${e && e.message ? e.message : e}`);
  } finally {
    clearTimeout(timer);
  }
}

// Fetches url and returns its body as bytes; a status outside 200-299 is an error. Documents
// that change between loads ask for "no-store"; stamped assets never change and may be cached.
export async function fetchBytes(url, cache = "default", timeoutMs = FETCH_TIMEOUT_MS) {
  const { response, body } = await fetchWithTimeout(url, { cache }, timeoutMs);
  if (!response.ok) {
    throw new RequestError(`${url}: HTTP ${response.status}`);
  }
  return { body, type: response.headers.get("content-type") || "" };
}

export async function fetchJson(url, cache = "no-store") {
  const { body } = await fetchBytes(url, cache);
  try {
    return JSON.parse(new TextDecoder().decode(body));
  } catch (e) {
    throw new RequestError(`${url}: not JSON (${e.message})`);
  }
}

// POSTs a JSON document; resolves to the response status, rejects on a network error or timeout.
export async function postJson(url, value, timeoutMs = 10000) {
  const { response } = await fetchWithTimeout(
    url,
    {
      method: "POST",
      headers: { "content-type": "application/json" },
      body: JSON.stringify(value),
      cache: "no-store",
    },
    timeoutMs,
  );
  return response.status;
}
