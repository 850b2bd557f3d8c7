// Scanning a QR code: Telegram's scanner inside Telegram; in a browser the
// camera through BarcodeDetector where the browser has it; everywhere a
// field to type or paste the code. The code goes to POST /api/qr/validate
// and each kind of answer opens its screen: stars credited (the new
// balance), a quiz (its screen), a shop action (the shop, or the reward the
// action names).
import { useState, useEffect, useRef } from './vendor/hooks.js';
import { html } from './shared/view.js';
import * as api from './shared/api.js';
import { useControls, haptic, nativeScan, scanWithTelegram } from './controls.js';
import { Problem, Stars } from './parts.js';

// The token of a scanned text: a Mini App link (…?startapp=qr_<token>) or
// qr_<token> gives the token; anything else is sent as it is (the server
// also knows its own link form).
export function payloadOf(text) {
  const s = String(text || '').trim();
  const m = /(?:[?&]startapp=|^)qr_([0-9A-Za-z]+)(?:$|&)/.exec(s);
  return m ? m[1] : s;
}

// Redeems a code; resolves to the screen that shows what it did, or null
// when the sign-in expired (the app says so itself).
export async function redeem(text, app) {
  try {
    const answer = await api.post('/api/qr/validate', { payload: payloadOf(text) });
    haptic('success');
    const data = answer.data || {};
    if (answer.type === 'REWARD') {
      const profile = await app.refreshMe().catch(() => null);
      return { name: 'redeemed', params: { amount: data.amount, balance: profile ? profile.stars_balance : null } };
    }
    if (answer.type === 'OPEN_QUIZ') return { name: 'quiz', params: { id: data.id, quiz: data } };
    if (answer.type === 'SHOP_ACTION') {
      const m = /^(?:reward_)?(\d+)$/.exec(String(data.action || ''));
      return m ? { name: 'reward', params: { id: Number(m[1]) } } : { name: 'shop', params: { highlight: data.action } };
    }
    return { name: 'redeemed', params: { error: { message: answer.type } } };
  } catch (err) {
    if (api.isExpired(err)) return null;
    haptic('error');
    return { name: 'redeemed', params: { error: err, retry: text } };
  }
}

// The browser's camera, read by BarcodeDetector until a QR code shows.
function Camera({ t, onText }) {
  const video = useRef(null);
  const [err, setErr] = useState('');
  useEffect(() => {
    let stream = null;
    let live = true;
    const detector = new window.BarcodeDetector({ formats: ['qr_code'] });
    const look = async () => {
      if (!live) return;
      try {
        const codes = await detector.detect(video.current);
        if (codes.length) { live = false; onText(codes[0].rawValue); return; }
      } catch { /* the frame was not ready */ }
      setTimeout(look, 300);
    };
    navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' } }).then((s) => {
      stream = s;
      video.current.srcObject = s;
      video.current.play().then(look, look);
    }, () => setErr(t('noCamera')));
    return () => { live = false; if (stream) stream.getTracks().forEach((tr) => tr.stop()); };
  }, []);
  return html`<div class="camera">
    ${err ? html`<p class="refusal" role="status">${err}</p>` : html`<video ref=${video} muted playsinline aria-label=${t('cameraView')}></video>`}
  </div>`;
}

export function Scan({ app }) {
  const { t, back, swap } = app;
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState(null);
  const [camera, setCamera] = useState(false);
  const hasDetector = !nativeScan && 'BarcodeDetector' in window && Boolean(navigator.mediaDevices);

  const use = async (value) => {
    if (!String(value || '').trim()) return;
    setBusy(true);
    setErr(null);
    setCamera(false);
    const target = await redeem(value, app);
    if (!target) return;
    if (target.name === 'redeemed' && target.params.error) {
      setErr(target.params.error);
      setBusy(false);
      return;
    }
    swap(target.name, target.params);
  };
  useControls(nativeScan ? { text: t('scanButton'), onClick: () => scanWithTelegram(t('scanPrompt'), use), progress: busy } : null, back);

  return html`<section>
    <h1>${t('scan')}</h1>
    <p class="muted">${t(nativeScan ? 'scanIntroTelegram' : 'scanIntroBrowser')}</p>
    ${hasDetector && (camera
      ? html`<${Camera} t=${t} onText=${use} />`
      : html`<button type="button" class="secondary" onClick=${() => setCamera(true)}>${t('useCamera')}</button>`)}
    <form class="card code-form" onSubmit=${(e) => { e.preventDefault(); use(text); }}>
      <label class="field"><span class="label">${t('codeLabel')}</span>
        <input name="code" autocomplete="off" spellcheck="false" value=${text} onInput=${(e) => setText(e.currentTarget.value)} />
      </label>
      <button type="submit" class="primary" disabled=${busy || !text.trim()}>${busy ? t('working') : t('redeem')}</button>
    </form>
    <${Problem} t=${t} err=${err} onRetry=${() => use(text)} />
  </section>`;
}

// What a code (scanned, or opened by a deep link) did.
export function Redeemed({ app, amount, balance, error, retry }) {
  const { t, home } = app;
  useControls({ text: t('done'), onClick: home }, home);
  if (error)
    return html`<section class="card result" id="redeemed-refused">
      <h1>${t('codeRefused')}</h1>
      <${Problem} t=${t} err=${error} onRetry=${retry && (() => redeem(retry, app).then((x) => x && app.swap(x.name, x.params)))} />
    </section>`;
  return html`<section class="card result" id="redeemed">
    <h1>${t('codeCredited')}</h1>
    <p class="figure" data-amount=${amount}>+<${Stars} n=${amount} /></p>
    ${balance !== null && html`<p id="redeemed-balance">${t('balanceNow')} <${Stars} n=${balance} /></p>`}
  </section>`;
}
