// Requests to the server's JSON API, for the staff console and the players'
// app alike. Every request carries the caller's Telegram init data as
// "Authorization: tma <init data>"; the answer is the envelope {success,
// message, data}. A 401 or 403 answer means the init data has expired or is
// refused: the registered handler hears of it with the server's message.

let initData = '';
let onRefused = () => {};

// status 0: the server could not be reached at all.
export class ApiError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export const EXPIRED = 'Auth data expired';
export const isRefusal = (err) => err.status === 401 || err.status === 403;
export const isExpired = (err) => err.status === 401 && err.message === EXPIRED;
export const isUnreachable = (err) => err.status === 0;

export function setInitData(value) {
  initData = value;
}

export function onRefusal(handler) {
  onRefused = handler;
}

async function send(method, path, body) {
  const headers = {};
  if (initData) headers.Authorization = 'tma ' + initData;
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
    // not JSON (a proxy's error page): keep the status line
  }
  const err = new ApiError(res.status, message);
  if (isRefusal(err)) onRefused(message, err);
  return err;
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
export const post = async (path, body) => (await call('POST', path, body)).data;

// A binary answer (an image) as a Blob.
export async function blob(path) {
  const res = await send('GET', path);
  if (!res.ok) throw await refusedOrFailed(res);
  return res.blob();
}
