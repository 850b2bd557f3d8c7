// The staff console: sign-in, the shell with its views, and the routing
// between them (location hash). Inside Telegram the init data comes from
// Telegram's client script (shared/telegram.js); in a plain browser it is
// pasted and kept in sessionStorage for this tab only.
import { render } from './vendor/preact.js';
import { useState, useEffect, useCallback } from './vendor/hooks.js';
import { html, Notice, personName } from './ui.js';
import * as api from './shared/api.js';
import * as telegram from './shared/telegram.js';
import { Dashboard } from './dashboard.js';
import { Quizzes } from './quizzes.js';
import { Rewards } from './rewards.js';
import { QRBatches } from './qr.js';
import { Purchases } from './purchases.js';
import { Operators } from './operators.js';

const inTelegram = Boolean(telegram.initData);

// Pasted init data lives in this tab's sessionStorage only.
const STORAGE_KEY = 'tq-console-init-data';
const saved = {
  get: () => sessionStorage.getItem(STORAGE_KEY) || '',
  set: (value) => sessionStorage.setItem(STORAGE_KEY, value),
  clear: () => sessionStorage.removeItem(STORAGE_KEY),
};

// Every view, and which roles it is offered to.
const VIEWS = [
  { id: 'dashboard', title: 'Dashboard', roles: ['admin', 'operator'], view: Dashboard },
  { id: 'quizzes', title: 'Quizzes', roles: ['admin', 'operator'], view: Quizzes },
  { id: 'rewards', title: 'Rewards', roles: ['admin', 'operator'], view: Rewards },
  { id: 'qr', title: 'QR codes', roles: ['admin', 'operator'], view: QRBatches },
  { id: 'purchases', title: 'Purchases', roles: ['admin', 'operator'], view: Purchases },
  { id: 'operators', title: 'Operators', roles: ['admin'], view: Operators },
];

const currentHash = () => location.hash.replace(/^#\/?/, '').split('/')[0];

function useHash() {
  const [hash, setHash] = useState(currentHash());
  useEffect(() => {
    const on = () => setHash(currentHash());
    addEventListener('hashchange', on);
    return () => removeEventListener('hashchange', on);
  }, []);
  return hash;
}

// Checks init data against the server: who it is and which role they have.
async function identify(initData) {
  api.setInitData(initData);
  const user = await api.get('/api/auth/me');
  const { role } = await api.get('/api/me/role');
  return { user, role };
}

function SignIn({ message, busy, onSubmit }) {
  const [text, setText] = useState('');
  const submit = (e) => {
    e.preventDefault();
    const value = text.trim();
    if (value) onSubmit(value);
  };
  return html`<main class="signin">
    <h1>Quiz console</h1>
    ${message && html`<p class="notice error" role="alert" id="signin-message">${message}</p>`}
    ${inTelegram
      ? html`<p>Telegram's sign-in was not accepted. Close the console and open it again from the bot to sign in afresh.</p>`
      : html`<p>Open the console from the bot inside Telegram, or paste init data here, as <code>sign-init-data --bot-token … --id …</code> prints it.
          The server accepts init data for a few minutes after it was signed (five unless configured otherwise); it is kept in this tab only.</p>`}
    <form onSubmit=${submit}>
      <label class="field"><span class="label">Init data</span>
        <textarea name="init-data" rows="5" spellcheck="false" autocomplete="off" placeholder="query_id=…&user=…&auth_date=…&hash=…"
          value=${text} onInput=${(e) => setText(e.currentTarget.value)}></textarea>
      </label>
      <button type="submit" disabled=${busy || !text.trim()}>Sign in</button>
    </form>
  </main>`;
}

function Shell({ session, onSignOut }) {
  const hash = useHash();
  const [notice, setNotice] = useState(null);
  const views = VIEWS.filter((v) => v.roles.includes(session.role));
  const active = views.find((v) => v.id === hash) || views[0];
  useEffect(() => setNotice(null), [active.id]);
  useEffect(() => {
    if (!notice || notice.kind !== 'ok') return undefined;
    const t = setTimeout(() => setNotice(null), 5000);
    return () => clearTimeout(t);
  }, [notice]);
  const View = active.view;
  const u = session.user;
  return html`<div class="shell">
    <header class="top">
      <div class="brand">Quiz console</div>
      <div class="who" id="who">
        <span class="name">${personName({ ...u, user_id: u.id })}</span>
        <span class="muted"> · id ${u.id} · </span>
        <span class=${'badge role ' + session.role} id="role">${session.role}</span>
        ${!inTelegram && html` <button type="button" class="link" onClick=${onSignOut}>Sign out</button>`}
      </div>
    </header>
    <nav class="tabs" aria-label="Views">
      ${views.map((v) => html`<a href=${'#/' + v.id} class=${v.id === active.id ? 'active' : ''} data-view=${v.id}
        aria-current=${v.id === active.id ? 'page' : undefined}>${v.title}</a>`)}
    </nav>
    <main class="view" id=${'view-' + active.id}>
      <${Notice} notice=${notice} onClose=${() => setNotice(null)} />
      <${View} session=${session} notify=${setNotice} />
    </main>
  </div>`;
}

function App() {
  const [state, setState] = useState({ phase: 'loading', message: '' });

  const refuse = useCallback((message) => {
    if (!inTelegram) saved.clear();
    api.setInitData('');
    setState({ phase: 'signin', message });
  }, []);

  const signIn = useCallback(async (initData, remember) => {
    setState((s) => ({ ...s, busy: true }));
    try {
      const session = await identify(initData);
      if (session.role !== 'admin' && session.role !== 'operator') {
        refuse('This Telegram account is not on the staff: the console is for admins and operators.');
        return;
      }
      if (remember) saved.set(initData);
      setState({ phase: 'ready', session });
    } catch (err) {
      // 401 and 403 have already brought the sign-in back with the server's message.
      if (err.status !== 401 && err.status !== 403) refuse(err.message);
    }
  }, [refuse]);

  useEffect(() => {
    api.onRefusal(refuse);
    if (inTelegram) {
      telegram.start();
      signIn(telegram.initData, false);
    } else if (saved.get()) {
      signIn(saved.get(), true);
    } else {
      setState({ phase: 'signin', message: '' });
    }
  }, []);

  const signOut = () => refuse('');

  if (state.phase === 'loading') return html`<p class="boot">Signing in…</p>`;
  if (state.phase === 'signin')
    return html`<${SignIn} message=${state.message} busy=${state.busy} onSubmit=${(v) => signIn(v, true)} />`;
  return html`<${Shell} session=${state.session} onSignOut=${signOut} />`;
}

render(html`<${App} />`, document.getElementById('app'));
