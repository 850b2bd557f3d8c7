// Playing a quiz: one question at a time, single or multiple choice, the
// progress, and the per-question timer when the quiz has one (on expiry the
// question counts as unanswered and play moves on); then the submission and
// the result. The quiz in progress is kept (parts.js progress) so that a
// reload, or reopening the app after its sign-in expired, goes on from the
// same question; closing the app while playing asks first.
import { useState, useEffect } from './vendor/hooks.js';
import { html } from './shared/view.js';
import * as api from './shared/api.js';
import { useControls, confirm, haptic, setClosingConfirmation } from './controls.js';
import { Loading, Problem, Stars, progress, timeLeft } from './parts.js';

const timerOf = (quiz) => (quiz.has_timer && quiz.timer_per_question > 0 ? quiz.timer_per_question : 0);

// Right when the chosen options are exactly the correct ones; null when the
// quiz came without its correct flags (the server may hide them).
function judged(question, chosen) {
  if (question.options.some((o) => o.is_correct === undefined)) return null;
  const right = question.options.filter((o) => o.is_correct).map((o) => o.id).sort().join();
  return right === [...chosen].sort().join();
}

export function Play({ app, id, quiz: given, resume }) {
  const { t, me, back, swap } = app;
  const saved = resume ? progress.load(me.telegram_id) : null;
  const [quiz, setQuiz] = useState(given && given.questions ? given : null);
  const [loadErr, setLoadErr] = useState(null);
  const [state, setState] = useState(() => saved && saved.quizId === id
    ? { index: saved.index, answers: saved.answers, deadline: saved.deadline }
    : { index: 0, answers: [], deadline: 0 });
  const [chosen, setChosen] = useState([]);
  const [sending, setSending] = useState(null);  // null, 'busy', or the ApiError of a failed submission
  const [now, setNow] = useState(Date.now());
  const [cooldown, setCooldown] = useState('');

  const loadQuiz = () => {
    setLoadErr(null);
    api.get('/api/quizzes/' + id).then(setQuiz, setLoadErr);
  };
  useEffect(() => { if (!quiz) loadQuiz(); }, []);
  useEffect(() => {
    setClosingConfirmation(true);
    return () => setClosingConfirmation(false);
  }, []);

  const questions = (quiz && quiz.questions) || [];
  const limit = quiz ? timerOf(quiz) : 0;
  const done = quiz && state.index >= questions.length;

  // Each question's deadline starts when it is shown; kept with the progress.
  useEffect(() => {
    if (!quiz) return;
    let deadline = state.deadline;
    if (limit && !deadline && !done) {
      deadline = Date.now() + limit * 1000;
      setState((s) => ({ ...s, deadline }));
    }
    progress.save(me.telegram_id, { quizId: id, title: quiz.title, index: state.index, answers: state.answers, deadline });
  }, [quiz, state.index]);

  useEffect(() => {
    if (!limit || done) return undefined;
    const timer = setInterval(() => setNow(Date.now()), 250);
    return () => clearInterval(timer);
  }, [limit, done]);

  const advance = (answer) => setState((s) => ({
    index: s.index + 1, answers: answer ? [...s.answers, answer] : s.answers, deadline: 0,
  }));

  // Time is up: the question stays unanswered.
  const remaining = limit && state.deadline ? Math.max(0, Math.ceil((state.deadline - now) / 1000)) : limit;
  useEffect(() => {
    if (limit && state.deadline && now >= state.deadline && !done) {
      haptic('warning');
      setChosen([]);
      advance(null);
    }
  }, [now]);

  const next = () => {
    const q = questions[state.index];
    const verdict = judged(q, chosen);
    if (verdict !== null) haptic(verdict ? 'success' : 'error');
    advance({ question_id: q.id, option_ids: chosen });
    setChosen([]);
  };

  const submit = async () => {
    setSending('busy');
    try {
      const attempt = await api.post(`/api/quizzes/${id}/submit`, { answers: state.answers });
      progress.clear(me.telegram_id);
      const profile = await app.refreshMe().catch(() => null);
      if (questions.some((q) => judged(q, []) === null))
        haptic(attempt.score === questions.length ? 'success' : attempt.score > 0 ? 'warning' : 'error');
      swap('result', { attempt, quiz, balance: profile ? profile.stars_balance : null });
    } catch (err) {
      // An expired sign-in keeps the answers for after the reopening (the
      // app shows why it stopped); a refusal ends this play.
      if (api.isExpired(err)) return;
      if (!api.isUnreachable(err) && err.status < 500) progress.clear(me.telegram_id);
      if (err.message === 'quiz is on cooldown, please try again later') {
        const s = await api.get(`/api/quizzes/${id}/can-repeat`).catch(() => null);
        if (s && s.next_available_at) setCooldown(t('againIn', { left: timeLeft(t, s.next_available_at) }));
      }
      haptic('error');
      setSending(err);
    }
  };
  useEffect(() => { if (done && sending === null) submit(); }, [done]);

  const leave = async () => {
    if (!done && !(await confirm(t('leaveQuiz')))) return;
    progress.clear(me.telegram_id);
    back();
  };

  const last = quiz && state.index === questions.length - 1;
  const main = !quiz || done
    ? (sending instanceof Error && (api.isUnreachable(sending) || sending.status >= 500)
        ? { text: t('retry'), onClick: submit } : null)
    : { text: last ? t('submit') : t('next'), onClick: next, disabled: chosen.length === 0 };
  useControls(main, leave);

  if (loadErr) return html`<${Problem} t=${t} err=${loadErr} onRetry=${loadQuiz} />`;
  if (!quiz) return html`<${Loading} t=${t} />`;
  if (done) {
    if (sending === 'busy' || sending === null) return html`<p class="loading" role="status">${t('sending')}</p>`;
    return html`<section class="play-failed">
      <${Problem} t=${t} err=${sending} />
      ${cooldown && html`<p id="cooldown">${cooldown}</p>`}
    </section>`;
  }
  const q = questions[state.index];
  const multiple = q.type === 'multiple';
  const toggle = (oid) => setChosen((c) => (multiple ? (c.includes(oid) ? c.filter((x) => x !== oid) : [...c, oid]) : [oid]));
  return html`<section class="play" data-question=${state.index + 1}>
    <div class="progress-row">
      <span id="progress">${t('questionOf', { i: state.index + 1, n: questions.length })}</span>
      ${limit > 0 && html`<span class=${'timer' + (remaining <= 5 ? ' low' : '')} id="timer" role="timer"
        aria-label=${t('secondsLeft', { s: remaining })}>${remaining} s</span>`}
    </div>
    <progress max=${questions.length} value=${state.index} aria-label=${t('progress')}></progress>
    <h1 class="question">${q.text}</h1>
    <p class="hint">${multiple ? t('chooseMany') : t('chooseOne')}</p>
    <div class="options" role="group" aria-label=${q.text}>
      ${q.options.map((o) => html`<button type="button" class="option card" aria-pressed=${chosen.includes(o.id) ? 'true' : 'false'}
        data-option=${o.id} onClick=${() => { haptic('tap'); toggle(o.id); }}>${o.text}</button>`)}
    </div>
  </section>`;
}

export function Result({ app, attempt, quiz, balance }) {
  const { t, back } = app;
  const n = (quiz.questions || []).length;
  useControls({ text: t('done'), onClick: back }, back);
  const percent = n ? Math.round((attempt.score / n) * 100) : 0;
  return html`<section class="result card" id="result">
    <h1>${quiz.title}</h1>
    <p class="figure" id="result-score">${t('scorePercent', { p: percent })}</p>
    <p id="result-correct">${t('correctOf', { c: attempt.score, n })}</p>
    <p id="result-stars">${t('starsEarned')} <strong data-earned=${attempt.stars_earned}><${Stars} n=${attempt.stars_earned} /></strong></p>
    ${balance !== null && html`<p class="muted" id="result-balance">${t('balanceNow')} <${Stars} n=${balance} /></p>`}
  </section>`;
}
