// The app's controls, from Telegram where the app runs in a Telegram client
// and from the page itself in a browser: the main action of a screen
// (Telegram's MainButton, or a button at the foot of the page), going back
// (BackButton, or a button in the page's header), confirmations before
// spending (showConfirm, or the browser's confirm), haptic feedback, the
// closing confirmation while a quiz is in progress, and the QR scanner.
import { useEffect, useRef, useState } from './vendor/hooks.js';
import { tg, hasClient, supports } from './shared/telegram.js';

const native = {
  main: supports('6.0'),
  back: supports('6.1'),
  popup: supports('6.2'),
  haptic: supports('6.1'),
  closing: supports('6.2'),
  scan: supports('6.4'),
};
export const nativeScan = native.scan;

// What the page draws itself when Telegram does not: {main, back}.
const listeners = new Set();
let pageControls = { main: null, back: null };
let mainAction = null;
let backAction = null;

function publish(next) {
  pageControls = next;
  listeners.forEach((l) => l(next));
}

if (native.main) tg.MainButton.onClick(() => mainAction && mainAction());
if (native.back) tg.BackButton.onClick(() => backAction && backAction());

// The page's own controls, for the app's frame to draw (browser only).
export function usePageControls() {
  const [state, setState] = useState(pageControls);
  useEffect(() => {
    listeners.add(setState);
    return () => listeners.delete(setState);
  }, []);
  return state;
}

// A screen's main action ({text, onClick, disabled, progress}, or null for
// none) and its way back (a function, or null on the first screen).
export function useControls(main, back) {
  const latest = useRef({ main, back });
  latest.current = { main, back };
  const mainKey = main ? [main.text, Boolean(main.disabled), Boolean(main.progress)].join('|') : '';
  useEffect(() => {
    mainAction = () => {
      const m = latest.current.main;
      if (m && !m.disabled && !m.progress) m.onClick();
    };
    if (native.main) {
      if (main) {
        // hideProgress makes the button active again: it goes first.
        if (!main.progress) tg.MainButton.hideProgress();
        tg.MainButton.setParams({ text: main.text, is_active: !main.disabled, is_visible: true });
        if (main.progress) tg.MainButton.showProgress(false);
      } else tg.MainButton.hide();
    }
    publish({ ...pageControls, main: native.main || !main ? null : { ...main, onClick: mainAction } });
  }, [mainKey]);
  const hasBack = Boolean(back);
  useEffect(() => {
    backAction = () => latest.current.back && latest.current.back();
    if (native.back) {
      if (hasBack) tg.BackButton.show(); else tg.BackButton.hide();
    }
    publish({ ...pageControls, back: native.back || !hasBack ? null : backAction });
  }, [hasBack]);
}

// Resolves to whether the player agreed.
export function confirm(message) {
  if (native.popup) return new Promise((resolve) => tg.showConfirm(message, (ok) => resolve(Boolean(ok))));
  return Promise.resolve(window.confirm(message));
}

// kind: 'success' | 'error' | 'warning' (a notification) or 'tap' (a light impact).
export function haptic(kind) {
  if (!native.haptic) return;
  if (kind === 'tap') tg.HapticFeedback.impactOccurred('light');
  else tg.HapticFeedback.notificationOccurred(kind);
}

// While a quiz is in progress, closing the app asks first.
export function setClosingConfirmation(on) {
  if (!native.closing) return;
  if (on) tg.enableClosingConfirmation(); else tg.disableClosingConfirmation();
}

// Telegram's QR scanner: calls onText with the first code read and closes.
export function scanWithTelegram(prompt, onText) {
  tg.showScanQrPopup({ text: prompt }, (text) => {
    onText(text);
    return true;
  });
}

export const closeApp = () => (hasClient ? tg.close() : window.close());
