// Telegram's side of a page opened as a Mini App, through Telegram's own
// client script (vendor/telegram-web-app.js, from the pinned @twa-dev/sdk,
// loaded before the modules). The script reads the launch parameters that
// Telegram puts in the URL's hash (#tgWebAppData=…&tgWebAppThemeParams=…),
// keeps them for the tab, sets Telegram's theme as --tg-theme-* custom
// properties and its viewport as --tg-viewport-*, and talks to the Telegram
// client (the app's webview proxy, or the web client's parent frame). It
// loads nothing from anywhere.

export const tg = (window.Telegram && window.Telegram.WebApp) || null;

// The init data of this launch ('' when the page was not opened as a Mini App).
export const initData = (tg && tg.initData) || '';

// What the launch says about the user and the link that opened it (user,
// start_param); only the server's answers are to be trusted.
export const launch = (tg && tg.initDataUnsafe) || {};

// A Telegram client is there to answer buttons, popups and the QR scanner:
// a native app's webview proxy, the desktop client's notify, or the web
// client's parent frame. A plain browser given the launch parameters in the
// hash (development) has none, and the page uses its own controls instead.
export const hasClient = Boolean(tg) &&
  (window.TelegramWebviewProxy !== undefined || Boolean(window.external && 'notify' in window.external) ||
   window.parent !== window);

// Whether the client supports a feature of that Bot API version.
export const supports = (version) => hasClient && tg.isVersionAtLeast(version);

// Starts the page in Telegram's colours when it was opened as a Mini App:
// html.tg switches the style sheet to the --tg-theme-* properties, and
// data-scheme follows Telegram's light or dark scheme. Returns whether it was.
export function start() {
  if (!initData) return false;
  const root = document.documentElement;
  const scheme = () => { root.dataset.scheme = tg.colorScheme; };
  root.classList.add('tg');
  scheme();
  tg.onEvent('themeChanged', scheme);
  if (hasClient) {
    tg.ready();
    tg.expand();
  }
  return true;
}
