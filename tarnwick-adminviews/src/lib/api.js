// Calls of the admin API. The login token is kept in localStorage and sent
// whole as the "Authorization" header, as the daemon's token guard reads it.
// A reply with "ret" -1 means the token was refused: the token is dropped
// and the page goes to the login once, however many requests were in flight.
import { ref } from 'vue';
import { navigate } from './router.js';
import { t } from './i18n.js';
import { explain } from './daemon_text.js';

const TOKEN_KEY = 'tw.token';
export const loginNotice = ref('');
// Why the daemon ended the session, from the refusal's X-Session-End header
// ("restarted", "revoked", "password", "evicted", "expired", ...); "" when
// it did not say.
export const loginReason = ref('');

export function getToken() {
  return localStorage.getItem(TOKEN_KEY) || '';
}
export function setToken(t) {
  if (t) localStorage.setItem(TOKEN_KEY, t);
  else localStorage.removeItem(TOKEN_KEY);
}

// code: 'network' (no reply: the daemon is down, stopped or unreachable),
// 'http' (a reply that is not the JSON envelope; detail is its status),
// 'ret' (the envelope refused; detail is the daemon's own text). The
// message is worked out when read, in the UI's language of that moment.
export class ApiError extends Error {
  constructor(code, detail = '') {
    super();
    this.code = code;
    this.detail = String(detail);
  }
  get message() {
    if (this.code === 'network') return t('live.unreachable');
    if (this.code === 'http') return t('live.http', this.detail);
    return explain(this.detail).text;
  }
}

// A GET that has had no reply in this time is given up, so a daemon that
// hangs (stopped, or its host gone) does not hold a poll's chain for ever.
// Above the 30 s a request may spend on an outbound call (a DNS update run
// on demand); the pages say the data is stale long before, from its age.
const GET_TIMEOUT_MS = 35000;

let refusing = false;
function refused(msg, res) {
  setToken('');
  if (refusing) return;
  refusing = true;
  loginNotice.value = msg || '';
  loginReason.value = (res && res.headers.get('X-Session-End')) || '';
  navigate('/login');
  setTimeout(() => (refusing = false), 0);
}

export async function api(method, path, { query, body } = {}) {
  const params = new URLSearchParams();
  for (const [k, v] of Object.entries(query || {})) if (v !== undefined) params.append(k, String(v));
  if (method === 'GET') params.append('_', String(Date.now()));
  const qs = params.toString();
  const headers = {};
  const token = getToken();
  if (token) headers.Authorization = token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  let data = null;
  const abort = method === 'GET' ? new AbortController() : null;
  const timer = abort && setTimeout(() => abort.abort(), GET_TIMEOUT_MS);
  try {
    try {
      res = await fetch(path + (qs ? `?${qs}` : ''), {
        method,
        headers,
        body: body === undefined ? undefined : JSON.stringify(body),
        signal: abort?.signal,
      });
    } catch (e) {
      throw new ApiError('network');
    }
    try {
      data = await res.json();
    } catch {
      // a body cut off by the timeout is a missing reply, not a bad one
      throw abort?.signal.aborted ? new ApiError('network') : new ApiError('http', res.status);
    }
  } finally {
    if (timer) clearTimeout(timer);
  }
  if (data && data.ret === -1) {
    refused(data.msg, res);
    throw new ApiError('ret', data.msg || 'token');
  }
  return data;
}

// A GET that may answer 304: the tag of the copy the caller holds goes out
// as "If-None-Match". Gives {changed: false} for a 304, else {changed: true,
// data, tag} with the envelope checked as call() does.
export async function callIfChanged(path, tag, query) {
  const params = new URLSearchParams(query || {});
  params.append('_', String(Date.now()));
  const headers = {};
  const token = getToken();
  if (token) headers.Authorization = token;
  if (tag) headers['If-None-Match'] = tag;
  let res;
  try {
    res = await fetch(`${path}?${params}`, { headers });
  } catch {
    throw new ApiError('network');
  }
  if (res.status === 304) return { changed: false };
  let data = null;
  try {
    data = await res.json();
  } catch {
    throw new ApiError('http', res.status);
  }
  if (data && data.ret === -1) {
    refused(data.msg, res);
    throw new ApiError('ret', data.msg || 'token');
  }
  if (data.ret !== 0) throw new ApiError('ret', data.msg || `ret ${data.ret}`);
  return { changed: true, data, tag: res.headers.get('ETag') || '' };
}

// The common case: a reply whose "ret" is not 0 is a failure whose message
// is the server's text, shown as it is.
export async function call(method, path, opts) {
  const r = await api(method, path, opts);
  if (r.ret !== 0) throw new ApiError('ret', r.msg || `ret ${r.ret}`);
  return r;
}

// The whole settings file as a download. The reply is the file itself, so it
// is fetched with the token header and handed to the browser as a blob; a
// refused token still answers with the JSON envelope.
export async function downloadBackup(withSecrets) {
  const qs = new URLSearchParams({ _: String(Date.now()) });
  if (withSecrets) qs.append('secrets', '1');
  let res;
  try {
    res = await fetch(`/api/backup?${qs}`, { headers: { Authorization: getToken() } });
  } catch {
    throw new ApiError('network');
  }
  const disposition = res.headers.get('Content-Disposition') || '';
  const text = await res.text();
  if (!disposition) {
    let data = null;
    try {
      data = JSON.parse(text);
    } catch {
      throw new ApiError('http', res.status);
    }
    if (data && data.ret === -1) refused(data.msg, res);
    if (data && data.msg) throw new ApiError('ret', data.msg);
    throw new ApiError('http', res.status);
  }
  const name = (/filename="([^"]+)"/.exec(disposition) || [])[1] || 'tarnwick-backup.json';
  const url = URL.createObjectURL(new Blob([text], { type: 'application/json' }));
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
  return name;
}

// Uploads a settings file's text to restore it; gives the reply envelope
// ({msg, relogin} on success, {msg, problems} when refused).
export async function restoreBackup(text) {
  let res;
  try {
    res = await fetch('/api/restore', {
      method: 'POST',
      headers: { Authorization: getToken(), 'Content-Type': 'application/json' },
      body: text,
    });
  } catch {
    throw new ApiError('network');
  }
  let data = null;
  try {
    data = await res.json();
  } catch {
    throw new ApiError('http', res.status);
  }
  if (data && data.ret === -1) {
    refused(data.msg, res);
    throw new ApiError('ret', data.msg || 'token');
  }
  return data;
}
