// Shared pieces of the console's views: the html template tag, form fields,
// notices, buttons that ask before they act, and small formatters.
import { h } from './vendor/preact.js';
import { useState, useEffect, useCallback } from './vendor/hooks.js';
import htm from './vendor/htm.js';

export const html = htm.bind(h);

export function formatTime(text) {
  if (!text) return '';
  const d = new Date(text);
  return isNaN(d) ? text : d.toLocaleString();
}

export function personName(p) {
  const name = [p.first_name, p.last_name].filter(Boolean).join(' ');
  const user = p.username ? '@' + p.username : '';
  return [name, user].filter(Boolean).join(' ') || 'id ' + (p.user_id ?? p.id);
}

// Empty text becomes absent, so optional members are left out of the body.
export const optText = (s) => (s === undefined || s === null || String(s).trim() === '' ? undefined : String(s));
export const optInt = (s) => (s === undefined || s === null || String(s).trim() === '' ? undefined : Number.parseInt(s, 10));

// Runs a loader on mount and on reload(); returns {data, error, loading, reload}.
export function useLoad(loader, deps = []) {
  const [state, setState] = useState({ data: null, error: '', loading: true });
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let live = true;
    setState((s) => ({ ...s, loading: true }));
    loader().then(
      (data) => live && setState({ data, error: '', loading: false }),
      (err) => live && setState({ data: null, error: err.message, loading: false }),
    );
    return () => { live = false; };
  }, [...deps, tick]);
  const reload = useCallback(() => setTick((t) => t + 1), []);
  return { ...state, reload };
}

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

export function Field({ label, hint, children }) {
  return html`<label class="field"><span class="label">${label}</span>${children}${hint && html`<span class="hint">${hint}</span>`}</label>`;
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
