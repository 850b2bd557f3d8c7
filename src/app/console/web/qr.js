// QR batches: issue a batch of one-time codes of a type and value, then a
// printable sheet of them (A4 print styles in style.css): each code as the
// server renders it, with its type, value and a short id under it. The sheet
// can be printed or downloaded as one self-contained HTML file. The batches
// issued before (kept by the server whatever Redis holds) are listed under
// the form, each with its tokens, so a sheet can be printed again after a
// reload.
import { useState, useEffect } from './vendor/hooks.js';
import { html, useLoad, useAction, Field, ErrorText, formatTime } from './ui.js';
import * as api from './shared/api.js';

const TYPES = {
  reward: { name: 'Stars reward', value: 'Stars credited', hint: 'A whole number of stars.' },
  quiz: { name: 'Open a quiz', value: 'Quiz', hint: '' },
  shop: { name: 'Shop action', value: 'Action', hint: 'Handed to the app as it is, for example "open".' },
};

let lastBatch = null;

function valueText(batch) {
  if (batch.type === 'reward') return batch.value + ' stars';
  if (batch.type === 'quiz') return 'quiz #' + batch.value + (batch.quizTitle ? ' ' + batch.quizTitle : '');
  return batch.value;
}

const shortId = (token) => token.slice(0, 8);

const escapeHTML = (s) => s.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);

const dataURL = (blob) => new Promise((resolve, reject) => {
  const r = new FileReader();
  r.onload = () => resolve(r.result);
  r.onerror = () => reject(r.error);
  r.readAsDataURL(blob);
});

// The sheet as a standalone HTML document with its images inlined.
async function sheetDocument(batch, images) {
  const cards = [];
  for (const token of batch.tokens) {
    const src = await dataURL(images[token]);
    const id = escapeHTML(shortId(token));
    cards.push(`<figure><img src="${src}" alt="QR code ${id}"><figcaption><b>${escapeHTML(TYPES[batch.type].name)}</b>` +
      `<span>${escapeHTML(valueText(batch))}</span><code>${id}</code></figcaption></figure>`);
  }
  return `<!DOCTYPE html><html lang="en"><head><meta charset="utf-8"><title>QR codes ${escapeHTML(batch.issuedAt)}</title><style>
@page{size:A4;margin:12mm}body{font:11pt system-ui,sans-serif;margin:0;color:#000;background:#fff}
main{display:grid;grid-template-columns:repeat(3,1fr);gap:6mm}
figure{margin:0;padding:3mm;border:0.3mm dashed #999;text-align:center;break-inside:avoid}
img{width:100%;height:auto;display:block}figcaption{display:flex;flex-direction:column;gap:1mm}
code{font-size:9pt;color:#444}</style></head><body><main>${cards.join('')}</main></body></html>`;
}

function Sheet({ batch, onNew, notify }) {
  const [images, setImages] = useState({});
  const [error, setError] = useState('');
  const [urls, setUrls] = useState({});
  useEffect(() => {
    let live = true;
    const made = [];
    (async () => {
      try {
        for (const token of batch.tokens) {
          const b = await api.blob(`/api/admin/qrcodes/${encodeURIComponent(token)}/image`);
          if (!live) return;
          const url = URL.createObjectURL(b);
          made.push(url);
          setImages((m) => ({ ...m, [token]: b }));
          setUrls((m) => ({ ...m, [token]: url }));
        }
      } catch (err) {
        if (live) setError(err.message);
      }
    })();
    return () => {
      live = false;
      made.forEach((u) => URL.revokeObjectURL(u));
    };
  }, [batch]);

  const ready = batch.tokens.every((t) => images[t]);
  const download = async () => {
    const doc = await sheetDocument(batch, images);
    const a = document.createElement('a');
    a.href = URL.createObjectURL(new Blob([doc], { type: 'text/html' }));
    a.download = `qr-${batch.type}-${batch.issuedAt.replace(/[^0-9]/g, '').slice(0, 14)}.html`;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(a.href), 10000);
    notify({ kind: 'ok', text: 'Sheet downloaded' });
  };

  return html`<section class="sheet-section">
    <div class="toolbar no-print">
      <h3>${batch.tokens.length} × ${TYPES[batch.type].name}: ${valueText(batch)}</h3>
      <span class="actions">
        <button type="button" onClick=${() => print()} disabled=${!ready}>Print</button>
        <button type="button" class="secondary" onClick=${download} disabled=${!ready} id="download-sheet">Download sheet</button>
        <button type="button" class="secondary" onClick=${onNew}>New batch</button>
      </span>
    </div>
    <${ErrorText} text=${error} />
    <div class="sheet" id="qr-sheet">
      ${batch.tokens.map((token) => html`<figure class="qr-card" data-token-short=${shortId(token)}>
        ${urls[token] ? html`<img src=${urls[token]} alt=${'QR code ' + shortId(token)} width="200" height="200" />`
                      : html`<div class="qr-placeholder">…</div>`}
        <figcaption>
          <strong>${TYPES[batch.type].name}</strong>
          <span>${valueText(batch)}</span>
          <code>${shortId(token)}</code>
        </figcaption>
      </figure>`)}
    </div>
  </section>`;
}

// A batch as the server lists it, in the form the sheet shows.
function fromListed(b, quizzes) {
  const quiz = b.type === 'quiz' && (quizzes || []).find((q) => String(q.id) === b.value);
  return { type: b.type, value: b.value, tokens: b.tokens, quizTitle: quiz ? quiz.title : '', issuedAt: b.issued_at };
}

function IssuedBatches({ quizzes, onOpen }) {
  const batches = useLoad(() => api.get('/api/admin/qrcodes'));
  if (batches.error) return html`<${ErrorText} text=${batches.error} />`;
  if (!batches.data) return null;
  return html`<section id="qr-batches">
    <h3>Issued batches</h3>
    ${batches.data.length === 0 && html`<p class="muted">No codes issued yet.</p>`}
    <ul class="items">
      ${batches.data.filter((b) => TYPES[b.type]).map((b) => html`<li class="item card" data-batch=${String(b.id)}>
        <div class="item-main">
          <div class="item-title">${b.count} × ${TYPES[b.type].name}: ${valueText(fromListed(b, quizzes))}</div>
          <div class="muted small">${b.redeemed} of ${b.count} redeemed · issued ${formatTime(b.issued_at)}${b.issued_by ? ' by ' + b.issued_by : ''}</div>
        </div>
        <div class="actions"><button type="button" class="secondary" onClick=${() => onOpen(fromListed(b, quizzes))}>Print again</button></div>
      </li>`)}
    </ul>
  </section>`;
}

export function QRBatches({ notify }) {
  const [form, setForm] = useState({ type: 'reward', value: '50', count: '12' });
  const [batch, setBatch] = useState(lastBatch);
  const [busy, run] = useAction(notify);
  const quizzes = useLoad(() => api.get('/api/admin/quizzes'));
  const set = (patch) => setForm((f) => ({ ...f, ...patch }));

  const setType = (type) => {
    const firstQuiz = quizzes.data && quizzes.data[0];
    set({ type, value: type === 'reward' ? '50' : type === 'quiz' ? (firstQuiz ? String(firstQuiz.id) : '') : 'open' });
  };
  const issue = (e) => {
    e.preventDefault();
    run(async () => {
      const body = { type: form.type, value: form.value.trim(), count: Number.parseInt(form.count, 10) || 0 };
      const env = await api.call('POST', '/api/admin/qrcodes', body);
      const quiz = form.type === 'quiz' && (quizzes.data || []).find((q) => String(q.id) === body.value);
      lastBatch = { ...body, tokens: env.data.tokens, quizTitle: quiz ? quiz.title : '', issuedAt: new Date().toISOString() };
      setBatch(lastBatch);
      return env.message;
    });
  };

  return html`<section>
    <div class="toolbar no-print"><h2>QR codes</h2></div>
    ${!batch && html`<form class="card" onSubmit=${issue} id="qr-form">
      <div class="grid">
        <${Field} label="Type"><select name="type" value=${form.type} onChange=${(e) => setType(e.currentTarget.value)}>
          ${Object.entries(TYPES).map(([k, t]) => html`<option value=${k}>${t.name}</option>`)}
        </select><//>
        <${Field} label=${TYPES[form.type].value} hint=${TYPES[form.type].hint}>
          ${form.type === 'quiz' && quizzes.data && quizzes.data.length
            ? html`<select name="value" value=${form.value} onChange=${(e) => set({ value: e.currentTarget.value })}>
                ${!form.value && html`<option value="">Choose a quiz</option>`}
                ${quizzes.data.map((q) => html`<option value=${String(q.id)}>#${q.id} ${q.title}${q.is_active ? '' : ' (inactive)'}</option>`)}
              </select>`
            : html`<input name="value" required value=${form.value} inputmode=${form.type === 'shop' ? 'text' : 'numeric'}
                onInput=${(e) => set({ value: e.currentTarget.value })} />`}
        <//>
        <${Field} label="Number of codes" hint="1 to 100, each redeemable once, for 30 days.">
          <input name="count" type="number" min="1" max="100" required value=${form.count} onInput=${(e) => set({ count: e.currentTarget.value })} /><//>
      </div>
      <${ErrorText} text=${quizzes.error} />
      <div class="actions"><button type="submit" disabled=${busy}>Issue codes</button></div>
    </form>`}
    ${!batch && html`<${IssuedBatches} quizzes=${quizzes.data} onOpen=${(b) => { lastBatch = b; setBatch(b); }} />`}
    ${batch && html`<${Sheet} batch=${batch} notify=${notify} onNew=${() => { lastBatch = null; setBatch(null); }} />`}
  </section>`;
}
