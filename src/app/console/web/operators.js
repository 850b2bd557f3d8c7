// Operators (admins only): every staff row; adding an operator by Telegram
// id and name; removing an operator (admins are not removed here).
import { useState } from './vendor/hooks.js';
import { html, useLoad, useAction, ErrorText, Loading, Field, ConfirmButton, Badge, formatTime } from './ui.js';
import * as api from './shared/api.js';

export function Operators({ session, notify }) {
  const list = useLoad(() => api.get('/api/admin/operators'));
  const [busy, run] = useAction(notify);
  const [form, setForm] = useState({ telegram_id: '', name: '' });
  const add = (e) => {
    e.preventDefault();
    run(async () => {
      const id = form.telegram_id.trim();
      if (!/^-?\d+$/.test(id)) throw new Error('The Telegram id is a whole number');
      // Telegram ids have at most 52 significant bits: exact as JavaScript numbers.
      const env = await api.call('POST', '/api/admin/operators', { telegram_id: Number(id), name: form.name.trim() });
      setForm({ telegram_id: '', name: '' });
      list.reload();
      return env.message;
    });
  };
  const remove = (a) => run(async () => {
    const env = await api.call('DELETE', '/api/admin/operators/' + a.telegram_id);
    list.reload();
    return env.message;
  });
  const rows = list.data || [];
  return html`<section>
    <div class="toolbar"><h2>Operators</h2></div>
    <form class="card" onSubmit=${add} id="operator-form">
      <div class="grid">
        <${Field} label="Telegram id"><input name="telegram_id" inputmode="numeric" required value=${form.telegram_id}
          onInput=${(e) => setForm({ ...form, telegram_id: e.currentTarget.value })} /><//>
        <${Field} label="Name"><input name="name" required value=${form.name}
          onInput=${(e) => setForm({ ...form, name: e.currentTarget.value })} /><//>
      </div>
      <div class="actions"><button type="submit" disabled=${busy}>Add operator</button></div>
    </form>
    <${ErrorText} text=${list.error} />
    <${Loading} when=${list.loading && !list.data} />
    <ul class="items" id="staff">
      ${rows.map((a) => html`<li class="item card" data-staff=${a.telegram_id}>
        <div class="item-main">
          <div class="item-title">${a.name || html`<span class="muted">(no name)</span>`}
            ${' '}<${Badge} kind=${'role ' + a.role}>${a.role}<//>
            ${a.telegram_id === session.user.id && html` <span class="muted small">(you)</span>`}</div>
          <div class="muted small">id ${a.telegram_id} · added ${formatTime(a.added_at)}</div>
        </div>
        ${a.role === 'operator' && html`<div class="actions">
          <${ConfirmButton} label="Remove" confirm=${'Remove ' + (a.name || a.telegram_id)} busy=${busy} onConfirm=${() => remove(a)} />
        </div>`}
      </li>`)}
    </ul>
  </section>`;
}
