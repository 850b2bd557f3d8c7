// Purchases: the queue of pending purchases first (oldest at the top, to be
// handed over in order), then the latest handled ones. Staff deliver; admins
// may also cancel, which refunds the stars and returns one unit to a limited
// stock.
import { useState } from './vendor/hooks.js';
import { html, useLoad, useAction, ErrorText, Loading, ConfirmButton, Badge, formatTime, personName } from './ui.js';
import * as api from './shared/api.js';

const STATUS_KIND = { pending: 'warn', delivered: 'ok', cancelled: 'off' };
const RECENT = 50;

async function loadPurchases(filter) {
  const pending = await api.get('/api/admin/purchases?status=pending&limit=500');
  const others = filter === 'pending' ? [] : await api.get(`/api/admin/purchases?limit=${RECENT}${filter ? '&status=' + filter : ''}`);
  return { pending: [...(pending || [])].reverse(), others: (others || []).filter((p) => p.status !== 'pending') };
}

function PurchaseItem({ p, isAdmin, busy, onDeliver, onCancel }) {
  return html`<li class="item card" data-purchase=${p.id}>
    <div class="item-main">
      <div class="item-title">${p.reward_title || 'Reward #' + p.reward_id}
        ${' '}<${Badge} kind=${STATUS_KIND[p.status] || 'info'}>${p.status}<//></div>
      <div class="small">${personName(p)} <span class="muted">· id ${p.user_id}</span></div>
      <div class="muted small">#${p.id} · ${p.stars_spent} stars · ${formatTime(p.purchased_at)}</div>
    </div>
    ${p.status === 'pending' && html`<div class="actions">
      <button type="button" disabled=${busy} onClick=${() => onDeliver(p)}>Deliver</button>
      ${isAdmin && html`<${ConfirmButton} label="Cancel and refund" confirm=${'Refund ' + p.stars_spent + ' stars'} busy=${busy}
        onConfirm=${() => onCancel(p)} />`}
    </div>`}
  </li>`;
}

export function Purchases({ session, notify }) {
  const isAdmin = session.role === 'admin';
  const [filter, setFilter] = useState('');
  const list = useLoad(() => loadPurchases(filter), [filter]);
  const [busy, run] = useAction(notify);
  const act = (p, verb) => run(async () => {
    const env = await api.call('POST', `/api/admin/purchases/${p.id}/${verb}`);
    list.reload();
    return env.message;
  });
  const data = list.data;
  return html`<section>
    <div class="toolbar">
      <h2>Purchases</h2>
      <span class="actions">
        <label class="inline">Show handled
          <select name="status" value=${filter} onChange=${(e) => setFilter(e.currentTarget.value)}>
            <option value="">all</option>
            <option value="delivered">delivered</option>
            <option value="cancelled">cancelled</option>
            <option value="pending">none</option>
          </select>
        </label>
        <button type="button" class="secondary" onClick=${list.reload} disabled=${list.loading}>Refresh</button>
      </span>
    </div>
    <${ErrorText} text=${list.error} />
    <${Loading} when=${list.loading && !data} />
    ${data && html`
      <h3>Queue <span class="muted">(${data.pending.length} pending)</span></h3>
      ${data.pending.length === 0 && html`<p class="muted">Nothing waiting to be handed over.</p>`}
      <ul class="items" id="queue">
        ${data.pending.map((p) => html`<${PurchaseItem} key=${p.id} p=${p} isAdmin=${isAdmin} busy=${busy}
          onDeliver=${(x) => act(x, 'deliver')} onCancel=${(x) => act(x, 'cancel')} />`)}
      </ul>
      ${filter !== 'pending' && html`
        <h3>Handled <span class="muted">(latest ${RECENT})</span></h3>
        ${data.others.length === 0 && html`<p class="muted">None yet.</p>`}
        <ul class="items" id="handled">
          ${data.others.map((p) => html`<${PurchaseItem} key=${p.id} p=${p} isAdmin=${isAdmin} busy=${busy} />`)}
        </ul>`}`}
  </section>`;
}
