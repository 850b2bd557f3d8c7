// The shop: the rewards on sale with price and stock and what the player can
// afford; a reward's screen with the purchase after a confirmation; the
// purchase's result with the reward's instructions; and my purchases.
import { useState } from './vendor/hooks.js';
import { html, useLoad } from './shared/view.js';
import * as api from './shared/api.js';
import { useControls, confirm, haptic } from './controls.js';
import { LoadState, Problem, Stars } from './parts.js';

const loadRewards = async () => (await api.get('/api/rewards/')) || [];

function stockText(t, r) {
  if (r.stock === -1) return t('stockUnlimited');
  if (r.stock <= 0) return t('soldOut');
  return t('stockLeft', { n: r.stock });
}

function RewardFacts({ t, r, balance }) {
  const short = r.price_stars - balance;
  return html`<span class="facts-line">
    <span class="price"><${Stars} n=${r.price_stars} /></span>
    <span class=${'tag ' + (r.stock === 0 ? 'off' : 'info')}>${stockText(t, r)}</span>
    ${short > 0 && html`<span class="tag off" data-short=${short}>${t('needMore', { n: short })}</span>`}
  </span>`;
}

export function Shop({ app, highlight }) {
  const { t, me, go, back } = app;
  const list = useLoad(loadRewards);
  useControls(null, back);
  const rewards = list.data || [];
  return html`<section>
    <h1>${t('shop')}</h1>
    <p class="muted" id="shop-balance">${t('balance')}: <${Stars} n=${me.stars_balance} /></p>
    ${highlight && html`<p class="notice card" id="shop-action">${t('shopAction', { action: highlight })}</p>`}
    <${LoadState} t=${t} load=${list} />
    ${list.data && rewards.length === 0 && html`<p class="muted">${t('noRewards')}</p>`}
    <ul class="list">
      ${rewards.map((r) => html`<li>
        <button type="button" class="card item" data-reward=${r.id} onClick=${() => go('reward', { id: r.id })}>
          <span class="title">${r.title}</span>
          ${r.description && html`<span class="hint">${r.description}</span>`}
          <${RewardFacts} t=${t} r=${r} balance=${me.stars_balance} />
        </button>
      </li>`)}
    </ul>
  </section>`;
}

export function RewardScreen({ app, id }) {
  const { t, me, back, swap } = app;
  const list = useLoad(loadRewards, [id]);
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState(null);
  const r = list.data && list.data.find((x) => x.id === id);
  const short = r ? r.price_stars - me.stars_balance : 0;

  const buy = async () => {
    if (!(await confirm(t('confirmBuy', { title: r.title, n: r.price_stars })))) return;
    setBusy(true);
    setErr(null);
    try {
      const purchase = await api.post(`/api/rewards/${id}/purchase`);
      haptic('success');
      await app.refreshMe().catch(() => null);
      swap('bought', { purchase, reward: r });
    } catch (e) {
      haptic('error');
      setErr(e);
      setBusy(false);
      list.reload();
    }
  };
  let main = null;
  if (r && r.stock === 0) main = { text: t('soldOut'), onClick: buy, disabled: true };
  else if (r && short > 0) main = { text: t('notEnough'), onClick: buy, disabled: true };
  else if (r) main = { text: t('buyFor', { n: r.price_stars }), onClick: buy, progress: busy };
  useControls(main, back);

  return html`<section>
    <${LoadState} t=${t} load=${list} />
    ${list.data && !r && html`<${Problem} t=${t} err=${{ message: 'reward not found' }} />`}
    ${r && html`<article class="card reward" data-reward=${r.id}>
      <h1>${r.title}</h1>
      ${r.description && html`<p>${r.description}</p>`}
      <${RewardFacts} t=${t} r=${r} balance=${me.stars_balance} />
      <p class="muted">${t(r.delivery_type === 'digital' ? 'deliveryDigital' : 'deliveryPhysical')}</p>
      ${short > 0 && html`<p class="refusal" id="cannot-afford" role="status">${t('cannotAfford', { n: short, balance: me.stars_balance })}</p>`}
      <${Problem} t=${t} err=${err} />
    </article>`}
  </section>`;
}

export function Bought({ app, purchase, reward }) {
  const { t, me, home } = app;
  useControls({ text: t('done'), onClick: home }, home);
  return html`<section class="card result" id="bought">
    <h1>${t('boughtTitle')}</h1>
    <p>${t('boughtText', { title: reward.title, n: purchase.stars_spent })}</p>
    ${reward.instructions && html`<div class="instructions"><h2>${t('instructions')}</h2><p id="instructions">${reward.instructions}</p></div>`}
    <p class="muted">${t('balanceNow')} <${Stars} n=${me.stars_balance} /></p>
  </section>`;
}

const STATUS = { pending: 'statusPending', delivered: 'statusDelivered', cancelled: 'statusCancelled' };

export function Purchases({ app }) {
  const { t, back } = app;
  const load = useLoad(async () => {
    const [purchases, rewards] = await Promise.all([api.get('/api/user/purchases'), loadRewards()]);
    return { purchases: purchases || [], titles: new Map(rewards.map((r) => [r.id, r.title])) };
  });
  useControls(null, back);
  const d = load.data;
  return html`<section>
    <h1>${t('purchases')}</h1>
    <${LoadState} t=${t} load=${load} />
    ${d && d.purchases.length === 0 && html`<p class="muted">${t('noPurchases')}</p>`}
    <ul class="list">
      ${d && d.purchases.map((p) => html`<li class="card row" data-purchase=${p.id}>
        <span class="title">${d.titles.get(p.reward_id) || t('rewardNo', { id: p.reward_id })}</span>
        <span class="hint">${t.time(p.purchased_at)} · <${Stars} n=${p.stars_spent} /></span>
        <span class=${'tag ' + (p.status === 'cancelled' ? 'off' : p.status === 'delivered' ? 'ok' : 'info')}
          data-status=${p.status}>${STATUS[p.status] ? t(STATUS[p.status]) : p.status}</span>
      </li>`)}
    </ul>
  </section>`;
}
