// The texts of a page in its reader's language: one table per language,
// chosen from Telegram's language_code (English otherwise). A text may hold
// {name} placeholders. Messages of the server that a page shows are turned
// into a table's text where the page knows them (SERVER_MESSAGES names
// them) and shown as they are otherwise.

// Known messages of the server, and the key of the text that says them in
// the reader's words. Prefixes end in ":" (a wrapped cause follows).
export const SERVER_MESSAGES = [
  ['not enough stars', 'srvNotEnoughStars'],
  ['reward is out of stock', 'srvOutOfStock'],
  ['reward is not active', 'srvRewardInactive'],
  ['reward not found', 'srvRewardNotFound'],
  ['user not found', 'srvUserNotFound'],
  ['User not found', 'srvUserNotFound'],
  ['Quiz not found', 'srvQuizNotFound'],
  ['quiz not found', 'srvQuizNotFound'],
  ['quiz is not active', 'srvQuizInactive'],
  ['quiz has already been completed', 'srvQuizCompleted'],
  ['quiz is on cooldown, please try again later', 'srvQuizCooldown'],
  ['cannot submit to a quiz with no questions', 'srvQuizEmpty'],
  ['invalid or expired token', 'srvCodeUnknown'],
  ['token has already been used', 'srvCodeUsed'],
  ['failed to get quiz:', 'srvCodeQuizGone'],
  ['failed to grant reward:', 'srvCodeBroken'],
  ['invalid reward amount:', 'srvCodeBroken'],
  ['invalid quiz ID:', 'srvCodeBroken'],
  ['unknown token type:', 'srvCodeBroken'],
  ['Auth data expired', 'srvExpired'],
  ['Missing Telegram init data', 'srvNoInitData'],
  ['Invalid Telegram init data:', 'srvBadInitData'],
  ['Payload cannot be empty', 'srvCodeEmpty'],
];

export function serverKey(message) {
  for (const [known, key] of SERVER_MESSAGES)
    if (known.endsWith(':') ? message.startsWith(known) : message === known || message.startsWith(known + ':')) return key;
  return '';
}

// The language of a language_code among those with a table: "ru-RU" → "ru".
export function pickLanguage(code, available) {
  const lang = String(code || '').toLowerCase().split(/[-_]/)[0];
  return available.includes(lang) ? lang : 'en';
}

// t(key, vars) looks a text up in the language's table (then English, then
// the key itself); t.server(message) says a server message in that language.
export function makeTexts(tables, lang) {
  const table = tables[lang] || tables.en;
  const t = (key, vars) => {
    const text = table[key] ?? tables.en[key] ?? key;
    return vars ? text.replace(/\{(\w+)\}/g, (m, k) => (vars[k] === undefined ? m : String(vars[k]))) : text;
  };
  t.lang = lang;
  t.server = (message) => {
    const key = serverKey(String(message || ''));
    return key && (table[key] || tables.en[key]) ? t(key) : message;
  };
  t.time = (text) => {
    if (!text) return '';
    const d = new Date(text);
    return isNaN(d) ? text : d.toLocaleString(lang, { dateStyle: 'medium', timeStyle: 'short' });
  };
  return t;
}
