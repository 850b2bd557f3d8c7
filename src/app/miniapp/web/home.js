// Home: who is playing, the stars balance, a quiz left unfinished, and the
// way to every other screen.
import { html } from './shared/view.js';
import { useControls } from './controls.js';
import { Stars, progress } from './parts.js';

export function Home({ app }) {
  const { t, me, go } = app;
  useControls({ text: t('playQuiz'), onClick: () => go('quizzes') }, null);
  const unfinished = progress.load(me.telegram_id);
  const name = [me.first_name, me.last_name].filter(Boolean).join(' ') || (me.username ? '@' + me.username : '');
  const links = [
    ['quizzes', t('quizzes'), t('quizzesHint')],
    ['shop', t('shop'), t('shopHint')],
    ['scan', t('scan'), t('scanHint')],
    ['purchases', t('purchases'), t('purchasesHint')],
    ['history', t('history'), t('historyHint')],
  ];
  return html`<section>
    <h1 class="hello">${t('hello', { name })}</h1>
    <div class="balance card" id="balance">
      <span class="label">${t('balance')}</span>
      <strong class="figure" data-balance=${me.stars_balance}><${Stars} n=${me.stars_balance} /></strong>
    </div>
    ${unfinished && html`<div class="card notice" id="unfinished">
      <p>${t('unfinished', { title: unfinished.title })}</p>
      <button type="button" class="primary" onClick=${() => go('play', { id: unfinished.quizId, resume: true })}>${t('continueQuiz')}</button>
    </div>`}
    <nav class="menu" aria-label=${t('menu')}>
      ${links.map(([screen, title, hint]) => html`<button type="button" class="menu-item card" data-go=${screen} onClick=${() => go(screen)}>
        <span class="title">${title}</span><span class="hint">${hint}</span>
      </button>`)}
    </nav>
  </section>`;
}
