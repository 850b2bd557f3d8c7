// The stars history: what the player earned and spent, newest first. The
// server writes its entries' descriptions in Russian; the app says them in
// the player's language where it knows them.
import { html, useLoad } from './shared/view.js';
import * as api from './shared/api.js';
import { useControls } from './controls.js';
import { LoadState, Stars } from './parts.js';

const KNOWN = { 'Награда за викторину': 'entryQuiz', 'Покупка приза': 'entryPurchase' };

export function History({ app }) {
  const { t, me, back } = app;
  const load = useLoad(async () => (await api.get('/api/user/transactions')) || []);
  useControls(null, back);
  const entries = load.data || [];
  return html`<section>
    <h1>${t('history')}</h1>
    <p class="muted">${t('balance')}: <${Stars} n=${me.stars_balance} /></p>
    <${LoadState} t=${t} load=${load} />
    ${load.data && entries.length === 0 && html`<p class="muted">${t('noHistory')}</p>`}
    <ul class="list">
      ${entries.map((e) => html`<li class="card row" data-entry=${e.type}>
        <span class="title">${KNOWN[e.description] ? t(KNOWN[e.description]) : e.description}</span>
        <span class="hint">${t.time(e.created_at)}</span>
        <span class=${'amount ' + e.type} data-amount=${(e.type === 'spent' ? -1 : 1) * e.amount}>
          ${e.type === 'spent' ? '−' : '+'}<${Stars} n=${e.amount} /></span>
      </li>`)}
    </ul>
  </section>`;
}
