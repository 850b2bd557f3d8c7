// Requests to the server's JSON API. Every request carries the caller's
// Telegram init data in the X-Telegram-WebApp-Init-Data header; the answer is
// the envelope {success, message, data}. A 401 or 403 answer means the init
// data has expired or is refused: the registered handler takes the console
// back to the sign-in with the server's message.

const STORAGE_KEY = 'tq-console-init-data';

let initData = '';
let onRefused = () => {};

export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function setInitData(value) {
  initData = value;
}

export function onRefusal(handler) {
  onRefused = handler;
}

// Pasted init data lives in this tab's sessionStorage only.
export const saved = {
  get: () => sessionStorage.getItem(STORAGE_KEY) || '',
  set: (value) => sessionStorage.setItem(STORAGE_KEY, value),
  clear: () => sessionStorage.removeItem(STORAGE_KEY),
};

async function send(method, path, body) {
  const headers = { 'X-Telegram-WebApp-Init-Data': initData };
  const init = { method, headers };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  try {
    return await fetch(path, init);
  } catch (err) {
    throw new ApiError(0, 'The server cannot be reached (' + err.message + ')');
  }
}

async function refusedOrFailed(res) {
  let message = res.status + ' ' + res.statusText;
  try {
    const env = await res.json();
    if (env && typeof env.message === 'string') message = env.message;
  } catch {
    // not JSON: keep the status line
  }
  if (res.status === 401 || res.status === 403) onRefused(message);
  return new ApiError(res.status, message);
}

// The envelope of a successful answer; throws ApiError otherwise.
export async function call(method, path, body) {
  const res = await send(method, path, body);
  if (!res.ok) throw await refusedOrFailed(res);
  const env = await res.json();
  if (!env.success) throw new ApiError(res.status, env.message);
  return env;
}

export const get = async (path) => (await call('GET', path)).data;

// A binary answer (an image) as a Blob.
export async function blob(path) {
  const res = await send('GET', path);
  if (!res.ok) throw await refusedOrFailed(res);
  return res.blob();
}
