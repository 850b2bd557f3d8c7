// The players' app: the launch (Telegram's init data, its theme and
// language), the player's profile, the screens and the way between them (a
// stack; Telegram's BackButton or the page's own goes back), deep links from
// the launch's start_param, and the sign-in's expiry.
import { render } from './vendor/preact.js';
import { useState, useEffect, useCallback } from './vendor/hooks.js';
import { html } from './shared/view.js';
import * as api from './shared/api.js';
import * as telegram from './shared/telegram.js';
import { makeTexts, pickLanguage } from './shared/texts.js';
import { TABLES } from './texts.js';
import { usePageControls, closeApp } from './controls.js';
import { Loading, Problem } from './parts.js';
import { Home } from './home.js';
import { QuizList, QuizIntro } from './quizzes.js';
import { Play, Result } from './play.js';
import { Shop, RewardScreen, Bought, Purchases } from './shop.js';
import { History } from './history.js';
import { Scan, Redeemed, redeem } from './scan.js';

const t = makeTexts(TABLES, pickLanguage(telegram.launch.user && telegram.launch.user.language_code, Object.keys(TABLES)));
document.documentElement.lang = t.lang;
document.title = t('appTitle');

const SCREENS = {
  home: Home, quizzes: QuizList, quiz: QuizIntro, play: Play, result: Result, shop: Shop, reward: RewardScreen,
  bought: Bought, purchases: Purchases, history: History, scan: Scan, redeemed: Redeemed,
};

// The screen a deep link opens: quiz_<id>, reward_<id>, or qr_<token>
// (redeemed once per launch, then its result shown).
async function deepLink(param, app) {
  let m;
  if ((m = /^quiz_(\d+)$/.exec(param))) return { name: 'quiz', params: { id: Number(m[1]) } };
  if ((m = /^reward_(\d+)$/.exec(param))) return { name: 'reward', params: { id: Number(m[1]) } };
  if ((m = /^qr_([0-9A-Za-z]+)$/.exec(param))) {
    const key = 'tq-app-redeemed-' + m[1];
    if (sessionStorage.getItem(key)) return null;
    sessionStorage.setItem(key, '1');
    return redeem(m[1], app);
  }
  return null;
}

function Frame({ app, children }) {
  const controls = usePageControls();
  return html`<div class="frame">
    ${controls.back && html`<header class="bar"><button type="button" class="back" onClick=${controls.back}>← ${t('back')}</button></header>`}
    <main class="screen" id=${'screen-' + app.screen}>${children}</main>
    ${controls.main && html`<footer class="main-action">
      <button type="button" class="primary" id="main-button" disabled=${controls.main.disabled || controls.main.progress}
        onClick=${controls.main.onClick}>${controls.main.progress ? t('working') : controls.main.text}</button>
    </footer>`}
  </div>`;
}

// Why the app cannot go on: the sign-in expired (reopen; a quiz in progress
// is kept), was refused, or there is none.
function Stop({ kind, message }) {
  return html`<main class="screen stop" id=${'stop-' + kind}>
    <h1>${t(kind + 'Title')}</h1>
    <p>${kind === 'refused' ? t.server(message) : t(kind + 'Text')}</p>
    ${kind === 'expired' && html`<button type="button" class="primary" onClick=${closeApp}>${t('close')}</button>`}
  </main>`;
}

function App() {
  const [phase, setPhase] = useState(telegram.initData ? { kind: 'loading' } : { kind: 'stop', stop: 'outside' });
  const [me, setMe] = useState(null);
  const [stack, setStack] = useState([{ name: 'home', params: {} }]);

  const go = useCallback((name, params = {}) => setStack((s) => [...s, { name, params }]), []);
  const back = useCallback(() => setStack((s) => (s.length > 1 ? s.slice(0, -1) : s)), []);
  // Replaces the current screen (a result after a play, the play after its intro).
  const swap = useCallback((name, params = {}) => setStack((s) => [...s.slice(0, -1), { name, params }]), []);
  const home = useCallback(() => setStack([{ name: 'home', params: {} }]), []);
  const refreshMe = useCallback(async () => {
    const profile = await api.get('/api/me');
    setMe(profile);
    return profile;
  }, []);

  const top = stack[stack.length - 1];
  const app = { t, me, setMe, refreshMe, go, back, swap, home, screen: top.name, depth: stack.length };

  const begin = useCallback(async () => {
    setPhase({ kind: 'loading' });
    try {
      const profile = await refreshMe();
      setPhase({ kind: 'ready' });
      const param = telegram.launch.start_param;
      if (param) {
        const target = await deepLink(param, { ...app, me: profile });
        if (target) setStack([{ name: 'home', params: {} }, target]);
      }
    } catch (err) {
      if (!api.isRefusal(err)) setPhase({ kind: 'failed', err });
    }
  }, []);

  useEffect(() => {
    if (!telegram.start()) return;
    api.setInitData(telegram.initData);
    api.onRefusal((message, err) =>
      setPhase({ kind: 'stop', stop: api.isExpired(err) ? 'expired' : 'refused', message }));
    begin();
  }, []);

  if (phase.kind === 'stop') return html`<${Stop} kind=${phase.stop} message=${phase.message} />`;
  if (phase.kind === 'failed')
    return html`<main class="screen"><${Problem} t=${t} err=${phase.err} onRetry=${begin} /></main>`;
  if (phase.kind === 'loading' || !me) return html`<main class="screen"><${Loading} t=${t} /></main>`;
  const Screen = SCREENS[top.name] || Home;
  return html`<${Frame} app=${app}><${Screen} key=${stack.length + ':' + top.name} app=${app} ...${top.params} /><//>`;
}

const root = document.getElementById('app');
root.textContent = '';  // the page's own loading text
render(html`<${App} />`, root);
