// Pieces of the console's views: form fields, notices, buttons that ask
// before they act and small formatters, beside the view helpers it shares
// with the players' app (html, useLoad, formatTime).
import { useState, useCallback } from './vendor/hooks.js';
import { html, useLoad, formatTime } from './shared/view.js';

export { html, useLoad, formatTime };

export function personName(p) {
  const name = [p.first_name, p.last_name].filter(Boolean).join(' ');
  const user = p.username ? '@' + p.username : '';
  return [name, user].filter(Boolean).join(' ') || 'id ' + (p.user_id ?? p.id);
}

// Empty text becomes absent, so optional members are left out of the body.
export const optText = (s) => (s === undefined || s === null || String(s).trim() === '' ? undefined : String(s));
export const optInt = (s) => (s === undefined || s === null || String(s).trim() === '' ? undefined : Number.parseInt(s, 10));

// Runs an action, keeping its busy state and its outcome message.
export function useAction(notify) {
  const [busy, setBusy] = useState(false);
  const run = useCallback(async (fn) => {
    setBusy(true);
    try {
      const msg = await fn();
      if (msg) notify({ kind: 'ok', text: msg });
      return true;
    } catch (err) {
      if (err.status !== 401 && err.status !== 403) notify({ kind: 'error', text: err.message });
      return false;
    } finally {
      setBusy(false);
    }
  }, [notify]);
  return [busy, run];
}

export function Notice({ notice, onClose }) {
  if (!notice) return null;
  return html`<div class=${'notice ' + notice.kind} role=${notice.kind === 'error' ? 'alert' : 'status'}>
    <span>${notice.text}</span>
    <button type="button" class="link" onClick=${onClose} aria-label="Dismiss">×</button>
  </div>`;
}

export function ErrorText({ text }) {
  return text ? html`<p class="error-text" role="alert">${text}</p>` : null;
}

export function Loading({ when }) {
  return when ? html`<p class="muted">Loading…</p>` : null;
}

// A labelled field; `problem` ({kind: 'error' | 'warn', text}) is what the
// form's checks found in its value. The hint and the problem stand outside
// the label, so that the field's name is the label alone.
export function Field({ label, hint, problem, children }) {
  return html`<div class=${'field' + (problem ? ' has-' + problem.kind : '')}>
    <label class="field"><span class="label">${label}</span>${children}</label>
    ${hint && html`<span class="hint">${hint}</span>`}
    ${problem && html`<span class=${'problem ' + problem.kind} role=${problem.kind === 'error' ? 'alert' : 'status'}>${problem.text}</span>`}
  </div>`;
}

export function Check({ label, checked, onChange, disabled }) {
  return html`<label class="check">
    <input type="checkbox" checked=${checked} disabled=${disabled} onChange=${(e) => onChange(e.currentTarget.checked)} />
    <span>${label}</span>
  </label>`;
}

// A button that asks once more before it acts.
export function ConfirmButton({ label, confirm, onConfirm, busy, className = 'danger' }) {
  const [armed, setArmed] = useState(false);
  if (!armed)
    return html`<button type="button" class=${className} disabled=${busy} onClick=${() => setArmed(true)}>${label}</button>`;
  return html`<span class="confirm">
    <button type="button" class=${className + ' armed'} disabled=${busy} onClick=${() => { setArmed(false); onConfirm(); }}>${confirm}</button>
    <button type="button" class="secondary" onClick=${() => setArmed(false)}>Keep</button>
  </span>`;
}

export function Badge({ kind, children }) {
  return html`<span class=${'badge ' + kind}>${children}</span>`;
}
