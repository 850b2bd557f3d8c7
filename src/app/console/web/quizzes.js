// Quizzes: every quiz, active or not; creating one with its questions; the
// editor for a quiz and its questions, options and correct flags; activating,
// deactivating and deleting. Operators create quizzes and add questions;
// changing or deleting what exists is for admins.
import { useState, useEffect } from './vendor/hooks.js';
import { html, useLoad, useAction, ErrorText, Loading, Field, Check, ConfirmButton, Badge, formatTime,
         optText, optInt } from './ui.js';
import * as api from './shared/api.js';
import { quizChecks, shownProblems } from './checks.js';

const emptyQuiz = () => ({
  title: '', description: '', image_url: '', reward_stars: 10, has_timer: false, timer_per_question: '',
  can_repeat: false, repeat_cooldown_hours: '', is_active: true,
});

let draftKey = 0;
const newQuestion = (order) => ({
  key: 'd' + ++draftKey, text: '', type: 'single', order_index: order,
  options: [{ text: '', is_correct: true }, { text: '', is_correct: false }],
});
const fromStored = (q) => ({ ...q, key: 'q' + q.id, options: (q.options || []).map((o) => ({ ...o })) });

// The body of a create or update: every editable member, optional ones left
// out when empty (an update replaces all of them).
function quizBody(f) {
  return {
    title: f.title.trim(),
    description: optText(f.description),
    image_url: optText(f.image_url),
    reward_stars: Number.parseInt(f.reward_stars, 10) || 0,
    has_timer: f.has_timer,
    timer_per_question: f.has_timer ? optInt(f.timer_per_question) : undefined,
    can_repeat: f.can_repeat,
    repeat_cooldown_hours: f.can_repeat ? optInt(f.repeat_cooldown_hours) : undefined,
    is_active: f.is_active,
  };
}

// Option ids are the console's to choose: kept for stored options, the next
// free number for new ones.
function questionBody(q) {
  let next = Math.max(0, ...q.options.map((o) => o.id || 0));
  return {
    text: q.text,
    type: q.type,
    order_index: Number.parseInt(q.order_index, 10) || 0,
    options: q.options.map((o) => ({ id: o.id || ++next, text: o.text, is_correct: Boolean(o.is_correct) })),
  };
}

// The server's checks of a new question, made before anything is stored so
// that a quiz is not left half-created.
function questionProblem(q) {
  const correct = q.options.filter((o) => o.is_correct).length;
  if (q.text === '') return 'the question text is empty';
  if (q.options.length < 2) return 'it needs at least two options';
  if (correct === 0) return 'no option is marked correct';
  if (q.type === 'single' && correct > 1) return 'a single-choice question has one correct option';
  return '';
}

function QuizFields({ form, set, readOnly, isNew, problems = {} }) {
  const field = (name) => ({ value: form[name], disabled: readOnly, onInput: (e) => set({ [name]: e.currentTarget.value }, name) });
  return html`<div class="grid">
    <${Field} label="Title" problem=${problems.title}><input name="title" required ...${field('title')} /><//>
    <${Field} label="Reward stars" hint="For a fully correct attempt; scaled by the score." problem=${problems.reward_stars}>
      <input name="reward_stars" type="number" step="1" ...${field('reward_stars')} /><//>
    <${Field} label="Description"><textarea name="description" rows="2" ...${field('description')}></textarea><//>
    <${Field} label="Image address"><input name="image_url" type="url" placeholder="https://…" ...${field('image_url')} /><//>
    <div class="field">
      <${Check} label="Timer" checked=${form.has_timer} disabled=${readOnly} onChange=${(v) => set({ has_timer: v })} />
      ${form.has_timer && html`<${Field} label="Seconds per question" problem=${problems.timer_per_question}>
        <input name="timer_per_question" type="number" min="1" ...${field('timer_per_question')} /><//>`}
    </div>
    <div class="field">
      <${Check} label="Can be repeated" checked=${form.can_repeat} disabled=${readOnly} onChange=${(v) => set({ can_repeat: v })} />
      ${form.can_repeat && html`<${Field} label="Cooldown in hours" hint="Empty: no waiting between attempts."
        problem=${problems.repeat_cooldown_hours}>
        <input name="repeat_cooldown_hours" type="number" min="0" ...${field('repeat_cooldown_hours')} /><//>`}
    </div>
    ${!isNew && html`<div class="field">
      <${Check} label="Active (listed to players)" checked=${form.is_active} disabled=${readOnly} onChange=${(v) => set({ is_active: v })} />
    </div>`}
  </div>`;
}

function QuestionEditor({ q, index, onChange, readOnly, children }) {
  const set = (patch) => onChange({ ...q, ...patch });
  const setOption = (i, patch) => {
    let options = q.options.map((o, j) => (j === i ? { ...o, ...patch } : o));
    // A single-choice question has one correct option: ticking one clears the others.
    if (patch.is_correct && q.type === 'single') options = options.map((o, j) => ({ ...o, is_correct: j === i }));
    set({ options });
  };
  const setType = (type) => {
    let options = q.options;
    if (type === 'single' && options.filter((o) => o.is_correct).length > 1) {
      const first = options.findIndex((o) => o.is_correct);
      options = options.map((o, j) => ({ ...o, is_correct: j === first }));
    }
    set({ type, options });
  };
  return html`<fieldset class="card question" data-question=${index + 1}>
    <legend>Question ${index + 1}${q.id ? html` <span class="muted">#${q.id}</span>` : html` <${Badge} kind="draft">not saved<//>`}</legend>
    <${Field} label="Question text"><textarea name="question-text" rows="2" disabled=${readOnly} value=${q.text}
      onInput=${(e) => set({ text: e.currentTarget.value })}></textarea><//>
    <div class="row">
      <${Field} label="Answers"><select name="question-type" disabled=${readOnly} value=${q.type} onChange=${(e) => setType(e.currentTarget.value)}>
        <option value="single">One correct option</option>
        <option value="multiple">Several correct options</option>
      </select><//>
      <${Field} label="Order"><input name="order_index" type="number" class="narrow" disabled=${readOnly} value=${q.order_index}
        onInput=${(e) => set({ order_index: e.currentTarget.value })} /><//>
    </div>
    <ol class="options">
      ${q.options.map((o, i) => html`<li class="option">
        <input type="checkbox" class="correct" title="Correct" aria-label=${'Option ' + (i + 1) + ' is correct'}
          checked=${Boolean(o.is_correct)} disabled=${readOnly} onChange=${(e) => setOption(i, { is_correct: e.currentTarget.checked })} />
        <input type="text" name="option-text" class=${o.is_correct ? 'is-correct' : ''} aria-label=${'Option ' + (i + 1)}
          placeholder=${'Option ' + (i + 1)} value=${o.text}
          disabled=${readOnly} onInput=${(e) => setOption(i, { text: e.currentTarget.value })} />
        ${!readOnly && html`<button type="button" class="link" aria-label=${'Remove option ' + (i + 1)}
          onClick=${() => set({ options: q.options.filter((_, j) => j !== i) })}>Remove</button>`}
      </li>`)}
    </ol>
    ${!readOnly && html`<button type="button" class="secondary small" onClick=${() => set({ options: [...q.options, { text: '', is_correct: false }] })}>Add option</button>`}
    ${!readOnly && html`<p class="muted small">Tick the correct ${q.type === 'single' ? 'option' : 'options'}.</p>`}
    ${children && html`<div class="actions">${children}</div>`}
  </fieldset>`;
}

function QuizEditor({ quiz, session, notify, onClose }) {
  const isAdmin = session.role === 'admin';
  const isNew = !quiz;
  const [form, setForm] = useState(() => (quiz ? {
    ...emptyQuiz(), ...quiz,
    description: quiz.description ?? '', image_url: quiz.image_url ?? '',
    timer_per_question: quiz.timer_per_question ?? '', repeat_cooldown_hours: quiz.repeat_cooldown_hours ?? '',
  } : emptyQuiz()));
  const [questions, setQuestions] = useState([]);
  const [busy, run] = useAction(notify);
  const stored = useLoad(() => (quiz ? api.get('/api/quizzes/' + quiz.id) : Promise.resolve(null)), [quiz && quiz.id]);
  useEffect(() => {
    if (stored.data) setQuestions((stored.data.questions || []).map(fromStored));
  }, [stored.data]);

  const [touched, setTouched] = useState(() => new Set());
  const [tried, setTried] = useState(false);
  const set = (patch, name) => {
    setForm((f) => ({ ...f, ...patch }));
    if (name) setTouched((t) => new Set(t).add(name));
  };
  const checks = quizChecks(form);
  const problems = shownProblems(checks, touched, tried);
  // Refused values stop the sending; the form shows why.
  const refused = () => {
    setTried(true);
    return Object.keys(checks.errors).length > 0;
  };
  const replace = (key, next) => setQuestions((qs) => qs.map((q) => (q.key === key ? next : q)));
  const addQuestion = () => setQuestions((qs) => [...qs, newQuestion(Math.max(0, ...qs.map((q) => Number(q.order_index) || 0)) + 1)]);

  const create = (e) => {
    e.preventDefault();
    if (refused()) return;
    run(async () => {
      questions.forEach((q, i) => {
        const problem = questionProblem(q);
        if (problem) throw new Error(`Question ${i + 1}: ${problem}`);
      });
      const created = (await api.call('POST', '/api/admin/quizzes', { ...quizBody(form), created_by: session.user.id })).data;
      for (const [i, q] of questions.entries()) {
        try {
          await api.call('POST', `/api/admin/quizzes/${created.id}/questions`, questionBody(q));
        } catch (err) {
          if (err.status === 401 || err.status === 403) throw err;
          // The quiz exists now: back to the list rather than offering to create it again.
          onClose(true);
          throw new Error(`Quiz "${created.title}" was created, but question ${i + 1} was not saved (${err.message}); open the quiz to add it.`);
        }
      }
      onClose(true);
      return `Quiz "${created.title}" created with ${questions.length} question${questions.length === 1 ? '' : 's'}`;
    });
  };
  const save = (e) => {
    e.preventDefault();
    if (refused()) return;
    run(async () => (await api.call('PUT', '/api/admin/quizzes/' + quiz.id, quizBody(form))).message);
  };
  const saveQuestion = (q) => run(async () => {
    const env = q.id
      ? await api.call('PUT', '/api/admin/questions/' + q.id, questionBody(q))
      : await api.call('POST', `/api/admin/quizzes/${quiz.id}/questions`, questionBody(q));
    replace(q.key, fromStored(env.data));
    return env.message;
  });
  const deleteQuestion = (q) => run(async () => {
    const env = await api.call('DELETE', '/api/admin/questions/' + q.id);
    setQuestions((qs) => qs.filter((x) => x.key !== q.key));
    return env.message;
  });
  const dropDraft = (q) => setQuestions((qs) => qs.filter((x) => x.key !== q.key));

  return html`<section class="editor">
    <div class="toolbar">
      <h2>${isNew ? 'New quiz' : form.title || 'Quiz #' + quiz.id}</h2>
      <button type="button" class="secondary" onClick=${() => onClose(!isNew)}>Back to quizzes</button>
    </div>
    <form class="card" onSubmit=${isNew ? create : save} id="quiz-form" noValidate>
      <${QuizFields} form=${form} set=${set} readOnly=${!isNew && !isAdmin} isNew=${isNew} problems=${problems} />
      ${!isNew && !isAdmin && html`<p class="muted small">Only admins change a quiz; you can add questions.</p>`}
      ${!isNew && isAdmin && html`<div class="actions"><button type="submit" disabled=${busy}>Save quiz</button></div>`}
    </form>
    <h3>Questions</h3>
    <${ErrorText} text=${stored.error} />
    <${Loading} when=${stored.loading && !isNew} />
    ${questions.map((q, i) => {
      const editable = isNew || !q.id || isAdmin;
      return html`<${QuestionEditor} key=${q.key} q=${q} index=${i} readOnly=${!editable} onChange=${(next) => replace(q.key, next)}>
        ${!isNew && !q.id && html`<button type="button" disabled=${busy} onClick=${() => saveQuestion(q)}>Save question</button>`}
        ${!isNew && q.id && isAdmin && html`<button type="button" disabled=${busy} onClick=${() => saveQuestion(q)}>Save question</button>`}
        ${!isNew && q.id && isAdmin && html`<${ConfirmButton} label="Delete question" confirm="Delete this question" busy=${busy}
          onConfirm=${() => deleteQuestion(q)} />`}
        ${(isNew || !q.id) && html`<button type="button" class="link" onClick=${() => dropDraft(q)}>Discard</button>`}
      <//>`;
    })}
    <div class="actions">
      <button type="button" class="secondary" onClick=${addQuestion}>Add question</button>
      ${isNew && html`<button type="submit" form="quiz-form" disabled=${busy}>Create quiz</button>`}
    </div>
  </section>`;
}

const quizFacts = (q) => [
  '#' + q.id,
  q.reward_stars + ' stars',
  q.can_repeat ? (q.repeat_cooldown_hours ? `repeat after ${q.repeat_cooldown_hours} h` : 'repeatable') : 'once',
  q.has_timer ? `timer ${q.timer_per_question ?? '?'} s per question` : '',
  formatTime(q.created_at),
].filter(Boolean).join(' · ');

export function Quizzes({ session, notify }) {
  const isAdmin = session.role === 'admin';
  const [editing, setEditing] = useState(null);
  const list = useLoad(() => api.get('/api/admin/quizzes'));
  const [busy, run] = useAction(notify);

  if (editing)
    return html`<${QuizEditor} quiz=${editing === 'new' ? null : editing} session=${session} notify=${notify}
      onClose=${(changed) => { setEditing(null); if (changed) list.reload(); }} />`;

  const toggle = (q) => run(async () => {
    const { id, created_by, created_at, questions, ...rest } = q;
    const env = await api.call('PUT', '/api/admin/quizzes/' + q.id, { ...rest, is_active: !q.is_active });
    list.reload();
    return env.message;
  });
  const remove = (q) => run(async () => {
    const env = await api.call('DELETE', '/api/admin/quizzes/' + q.id);
    list.reload();
    return env.message;
  });

  const quizzes = list.data || [];
  return html`<section>
    <div class="toolbar">
      <h2>Quizzes</h2>
      <button type="button" onClick=${() => setEditing('new')}>New quiz</button>
    </div>
    <${ErrorText} text=${list.error} />
    <${Loading} when=${list.loading && !list.data} />
    ${list.data && quizzes.length === 0 && html`<p class="muted">No quizzes yet.</p>`}
    <ul class="items">
      ${quizzes.map((q) => html`<li class="item card" data-quiz=${q.id}>
        <div class="item-main">
          <div class="item-title">${q.title || html`<span class="muted">(untitled)</span>`}
            ${' '}<${Badge} kind=${q.is_active ? 'ok' : 'off'}>${q.is_active ? 'active' : 'inactive'}<//></div>
          <div class="muted small">${quizFacts(q)}</div>
          ${q.description && html`<div class="small">${q.description}</div>`}
        </div>
        <div class="actions">
          <button type="button" class="secondary" onClick=${() => setEditing(q)}>${isAdmin ? 'Edit' : 'Questions'}</button>
          ${isAdmin && html`<button type="button" class="secondary" disabled=${busy} onClick=${() => toggle(q)}>${q.is_active ? 'Deactivate' : 'Activate'}</button>`}
          ${isAdmin && html`<${ConfirmButton} label="Delete" confirm="Delete quiz" busy=${busy} onConfirm=${() => remove(q)} />`}
        </div>
      </li>`)}
    </ul>
  </section>`;
}
