// Rewards: every reward, active or not, in stock or not; creating one;
// editing, restocking and deleting (admins).
import { useState } from './vendor/hooks.js';
import { html, useLoad, useAction, ErrorText, Loading, Field, Check, ConfirmButton, Badge, formatTime, optText } from './ui.js';
import * as api from './shared/api.js';
import { rewardChecks, stockCheck, shownProblems } from './checks.js';

const emptyReward = () => ({
  title: '', description: '', image_url: '', price_stars: 50, delivery_type: 'physical', instructions: '',
  stock: 10, unlimited: false, is_active: true,
});

const toForm = (r) => ({
  ...emptyReward(), ...r,
  description: r.description ?? '', image_url: r.image_url ?? '', instructions: r.instructions ?? '',
  unlimited: r.stock === -1, stock: r.stock === -1 ? 0 : r.stock,
});

// Every editable member (an update replaces all of them); stock -1 is unlimited.
function rewardBody(f) {
  return {
    title: f.title.trim(),
    description: optText(f.description),
    image_url: optText(f.image_url),
    price_stars: Number.parseInt(f.price_stars, 10) || 0,
    delivery_type: f.delivery_type,
    instructions: optText(f.instructions),
    stock: f.unlimited ? -1 : Number.parseInt(f.stock, 10),
    is_active: f.is_active,
  };
}

const stockText = (s) => (s === -1 ? 'unlimited' : s === 0 ? 'sold out' : s + ' left');

function RewardForm({ reward, session, notify, onClose }) {
  const isNew = !reward;
  const [form, setForm] = useState(() => (reward ? toForm(reward) : emptyReward()));
  const [busy, run] = useAction(notify);
  const [touched, setTouched] = useState(() => new Set());
  const [tried, setTried] = useState(false);
  const set = (patch) => setForm((f) => ({ ...f, ...patch }));
  const field = (name) => ({
    value: form[name],
    onInput: (e) => { set({ [name]: e.currentTarget.value }); setTouched((t) => new Set(t).add(name)); },
  });
  const checks = rewardChecks(form);
  const problems = shownProblems(checks, touched, tried);
  const submit = (e) => {
    e.preventDefault();
    setTried(true);
    if (Object.keys(checks.errors).length) return;  // the form shows why
    run(async () => {
      const env = isNew
        ? await api.call('POST', '/api/admin/rewards', { ...rewardBody(form), created_by: session.user.id })
        : await api.call('PUT', '/api/admin/rewards/' + reward.id, rewardBody(form));
      onClose(true);
      return env.message;
    });
  };
  return html`<section class="editor">
    <div class="toolbar">
      <h2>${isNew ? 'New reward' : 'Edit reward #' + reward.id}</h2>
      <button type="button" class="secondary" onClick=${() => onClose(false)}>Back to rewards</button>
    </div>
    <form class="card" onSubmit=${submit} id="reward-form" noValidate>
      <div class="grid">
        <${Field} label="Title" problem=${problems.title}><input name="title" required ...${field('title')} /><//>
        <${Field} label="Price in stars" problem=${problems.price_stars}><input name="price_stars" type="number" min="1" required ...${field('price_stars')} /><//>
        <${Field} label="Description"><textarea name="description" rows="2" ...${field('description')}></textarea><//>
        <${Field} label="Image address"><input name="image_url" type="url" placeholder="https://…" ...${field('image_url')} /><//>
        <${Field} label="Delivery"><select name="delivery_type" value=${form.delivery_type} onChange=${(e) => set({ delivery_type: e.currentTarget.value })}>
          <option value="physical">Physical (handed over)</option>
          <option value="digital">Digital</option>
        </select><//>
        <${Field} label="Instructions for the buyer"><textarea name="instructions" rows="2" ...${field('instructions')}></textarea><//>
        <div class="field">
          <${Check} label="Unlimited stock" checked=${form.unlimited} onChange=${(v) => set({ unlimited: v })} />
          ${!form.unlimited && html`<${Field} label="Stock" hint="−1: unlimited." problem=${problems.stock}>
            <input name="stock" type="number" min="-1" ...${field('stock')} /><//>`}
        </div>
        ${!isNew && html`<div class="field"><${Check} label="Active (on sale)" checked=${form.is_active} onChange=${(v) => set({ is_active: v })} /></div>`}
      </div>
      <div class="actions"><button type="submit" disabled=${busy}>${isNew ? 'Create reward' : 'Save reward'}</button></div>
    </form>
  </section>`;
}

// Sets the stock of a listed reward (the rest of the record unchanged):
// empty is unlimited; below -1 is refused here with the reason.
function StockControl({ reward, busy, onSet }) {
  const [value, setValue] = useState(reward.stock === -1 ? '' : String(reward.stock));
  const [tried, setTried] = useState(false);
  const checks = stockCheck(value);
  const problem = shownProblems(checks, new Set(), tried).stock;
  const submit = (e) => {
    e.preventDefault();
    setTried(true);
    if (!checks.errors.stock) onSet(value.trim() === '' ? -1 : Number.parseInt(value, 10));
  };
  return html`<form class="stock" onSubmit=${submit} noValidate>
    <input type="number" min="-1" class="narrow" aria-label=${'Stock of ' + reward.title} placeholder="∞" value=${value}
      onInput=${(e) => setValue(e.currentTarget.value)} />
    <button type="submit" class="secondary" disabled=${busy}>Set stock</button>
    ${problem && html`<span class=${'problem ' + problem.kind} role=${problem.kind === 'error' ? 'alert' : 'status'}>${problem.text}</span>`}
  </form>`;
}

export function Rewards({ session, notify }) {
  const isAdmin = session.role === 'admin';
  const [editing, setEditing] = useState(null);
  const list = useLoad(() => api.get('/api/admin/rewards'));
  const [busy, run] = useAction(notify);

  if (editing)
    return html`<${RewardForm} reward=${editing === 'new' ? null : editing} session=${session} notify=${notify}
      onClose=${(changed) => { setEditing(null); if (changed) list.reload(); }} />`;

  const update = (r, patch) => run(async () => {
    const env = await api.call('PUT', '/api/admin/rewards/' + r.id, rewardBody({ ...toForm(r), ...patch }));
    list.reload();
    return env.message;
  });
  const remove = (r) => run(async () => {
    const env = await api.call('DELETE', '/api/admin/rewards/' + r.id);
    list.reload();
    return env.message;
  });

  const rewards = list.data || [];
  return html`<section>
    <div class="toolbar">
      <h2>Rewards</h2>
      <button type="button" onClick=${() => setEditing('new')}>New reward</button>
    </div>
    <${ErrorText} text=${list.error} />
    <${Loading} when=${list.loading && !list.data} />
    ${list.data && rewards.length === 0 && html`<p class="muted">No rewards yet.</p>`}
    <ul class="items">
      ${rewards.map((r) => html`<li class="item card" data-reward=${r.id}>
        <div class="item-main">
          <div class="item-title">${r.title}
            ${' '}<${Badge} kind=${r.is_active ? 'ok' : 'off'}>${r.is_active ? 'on sale' : 'inactive'}<//>
            ${' '}<${Badge} kind=${r.stock === 0 ? 'warn' : 'info'}>${stockText(r.stock)}<//></div>
          <div class="muted small">#${r.id} · ${r.price_stars} stars · ${r.delivery_type} · ${formatTime(r.created_at)}</div>
          ${r.description && html`<div class="small">${r.description}</div>`}
        </div>
        ${isAdmin && html`<div class="actions">
          <${StockControl} key=${r.id + ':' + r.stock} reward=${r} busy=${busy} onSet=${(stock) => update(r, { stock, unlimited: stock === -1 })} />
          <button type="button" class="secondary" onClick=${() => setEditing(r)}>Edit</button>
          <button type="button" class="secondary" disabled=${busy} onClick=${() => update(r, { is_active: !r.is_active })}>${r.is_active ? 'Deactivate' : 'Activate'}</button>
          <${ConfirmButton} label="Delete" confirm="Delete reward" busy=${busy} onConfirm=${() => remove(r)} />
        </div>`}
      </li>`)}
    </ul>
  </section>`;
}
