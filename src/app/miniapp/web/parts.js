// Small pieces the app's screens share: loading and error states (every
// failure in words, a retry where the server could not be reached), the
// stars figure, and what the app keeps of a quiz in progress.
import { html } from './shared/view.js';
import { isUnreachable } from './shared/api.js';

export function Loading({ t }) {
  return html`<p class="loading" role="status" aria-live="polite"><span class="spinner" aria-hidden="true"></span>${t('loading')}</p>`;
}

// A failure said in the player's words; the server's own text where the app
// does not know it.
export function Problem({ t, err, onRetry }) {
  if (!err) return null;
  const unreachable = isUnreachable(err);
  const text = unreachable ? t('unreachable') : t.server(err.message);
  return html`<div class="problem" role="alert">
    <p>${text}</p>
    ${onRetry && (unreachable || err.status >= 500) && html`<button type="button" class="secondary" onClick=${onRetry}>${t('retry')}</button>`}
  </div>`;
}

// A loader's state: its loading text, its failure, or nothing once loaded.
export function LoadState({ t, load }) {
  if (load.failure) return html`<${Problem} t=${t} err=${load.failure} onRetry=${load.reload} />`;
  if (load.loading && !load.data) return html`<${Loading} t=${t} />`;
  return null;
}

export const Stars = ({ n }) => html`<span class="stars">${n}<span aria-hidden="true"> ★</span></span>`;

// A quiz in progress, kept in localStorage per player, so that neither a
// reload nor reopening the app after its sign-in expired loses it.
const playKey = (userId) => 'tq-app-play-' + userId;
export const progress = {
  load(userId) {
    try { return JSON.parse(localStorage.getItem(playKey(userId)) || 'null'); } catch { return null; }
  },
  save(userId, state) { localStorage.setItem(playKey(userId), JSON.stringify(state)); },
  clear(userId) { localStorage.removeItem(playKey(userId)); },
};

// Time until an instant, as hours and minutes.
export function timeLeft(t, until) {
  const ms = new Date(until) - Date.now();
  if (!(ms > 0)) return t('leftMoment');
  const minutes = Math.ceil(ms / 60000);
  const h = Math.floor(minutes / 60);
  const m = minutes % 60;
  return h ? t('leftHours', { h, m }) : t('leftMinutes', { m });
}
