// The quizzes a player can play: each with its reward, its timer and whether
// it can be taken now (or when again, from the can-repeat route); a quiz's
// own screen with its rules and the start.
import { html, useLoad } from './shared/view.js';
import * as api from './shared/api.js';
import { useControls } from './controls.js';
import { LoadState, Problem, timeLeft } from './parts.js';

// The quiz list with each quiz's can-repeat answer and the player's latest
// attempt at it (the attempts come newest first).
async function loadQuizzes() {
  const [quizzes, attempts] = await Promise.all([api.get('/api/quizzes/'), api.get('/api/user/attempts')]);
  const list = quizzes || [];
  const states = await Promise.all(list.map((q) => api.get(`/api/quizzes/${q.id}/can-repeat`)));
  const latest = new Map();
  for (const a of attempts || []) if (!latest.has(a.quiz_id)) latest.set(a.quiz_id, a);
  return list.map((q, i) => ({ ...q, state: states[i], last: latest.get(q.id) }));
}

// The player's standing for a quiz: can play, completed, or again at a time.
export function standing(t, quiz, state) {
  if (state.can_repeat) return { open: true, text: t('playable') };
  if (state.next_available_at) return { open: false, text: t('againIn', { left: timeLeft(t, state.next_available_at) }) };
  return { open: false, text: t('completed') };
}

export const quizFacts = (t, q) => [
  t('rewardUpTo', { n: q.reward_stars }),
  q.has_timer && q.timer_per_question > 0 ? t('timerPer', { s: q.timer_per_question }) : t('noTimer'),
  q.can_repeat ? (q.repeat_cooldown_hours ? t('repeatAfter', { h: q.repeat_cooldown_hours }) : t('repeatable')) : t('once'),
];

export function QuizList({ app }) {
  const { t, go, back } = app;
  const list = useLoad(loadQuizzes);
  useControls(null, back);
  const quizzes = list.data || [];
  return html`<section>
    <h1>${t('quizzes')}</h1>
    <${LoadState} t=${t} load=${list} />
    ${list.data && quizzes.length === 0 && html`<p class="muted">${t('noQuizzes')}</p>`}
    <ul class="list">
      ${quizzes.map((q) => {
        const s = standing(t, q, q.state);
        return html`<li>
          <button type="button" class="card item" data-quiz=${q.id} onClick=${() => go('quiz', { id: q.id })}>
            <span class="title">${q.title}</span>
            <span class="hint">${quizFacts(t, q).join(' · ')}</span>
            ${q.last && html`<span class="hint" data-last=${q.last.score}>${t('lastResult', { c: q.last.score, n: q.last.stars_earned })}</span>`}
            <span class=${'tag ' + (s.open ? 'ok' : 'off')} data-state=${s.open ? 'open' : 'closed'}>${s.text}</span>
          </button>
        </li>`;
      })}
    </ul>
  </section>`;
}

// A quiz before it is played: its description, rules and the start.
export function QuizIntro({ app, id, quiz: given }) {
  const { t, back, swap } = app;
  const load = useLoad(async () => {
    const [quiz, state] = await Promise.all([
      given && given.questions ? given : api.get('/api/quizzes/' + id),
      api.get(`/api/quizzes/${id}/can-repeat`),
    ]);
    return { quiz, state };
  }, [id]);
  const d = load.data;
  const s = d && standing(t, d.quiz, d.state);
  const count = d ? (d.quiz.questions || []).length : 0;
  useControls(d && s.open && count > 0 ? { text: t('start'), onClick: () => swap('play', { id, quiz: d.quiz }) } : null, back);
  return html`<section>
    <${LoadState} t=${t} load=${load} />
    ${d && html`<article class="card quiz" data-quiz=${id}>
      <h1>${d.quiz.title}</h1>
      ${d.quiz.description && html`<p>${d.quiz.description}</p>`}
      <ul class="facts">
        <li>${t('questions', { n: count })}</li>
        ${quizFacts(t, d.quiz).map((f) => html`<li>${f}</li>`)}
      </ul>
      <p class=${'tag ' + (s.open ? 'ok' : 'off')} id="quiz-standing">${s.text}</p>
      ${count === 0 && html`<${Problem} t=${t} err=${{ message: 'cannot submit to a quiz with no questions' }} />`}
    </article>`}
  </section>`;
}
