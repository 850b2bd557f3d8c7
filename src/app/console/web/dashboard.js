// Dashboard: the analytics figures, and a chart of what the figures compare:
// stars handed out against stars spent, and attempts against purchases and
// QR scans. The chart is plain SVG drawn here, each group scaled to its own
// largest value.
import { html, useLoad, ErrorText, Loading } from './ui.js';
import * as api from './shared/api.js';

const FIGURES = [
  ['total_users', 'Users'],
  ['total_quizzes', 'Quizzes'],
  ['active_quizzes', 'Active quizzes'],
  ['total_rewards', 'Rewards'],
  ['active_rewards', 'Active rewards'],
  ['total_attempts', 'Quiz attempts'],
  ['total_purchases', 'Purchases'],
  ['total_qr_scans', 'QR scans'],
  ['stars_distributed', 'Stars distributed'],
  ['stars_spent', 'Stars spent'],
];

const GROUPS = [
  { title: 'Stars', bars: [['stars_distributed', 'Distributed', 'earned'], ['stars_spent', 'Spent', 'spent']] },
  { title: 'Activity', bars: [['total_attempts', 'Attempts', 'attempts'], ['total_purchases', 'Purchases', 'purchases'],
                              ['total_qr_scans', 'QR scans', 'scans']] },
];

function Chart({ a }) {
  const width = 560, label = 96, barH = 22, gap = 8, groupGap = 26, right = 64;
  const plot = width - label - right;
  let y = 0;
  const parts = [];
  for (const g of GROUPS) {
    parts.push(html`<text x="0" y=${y + 14} class="chart-title">${g.title}</text>`);
    y += 24;
    const max = Math.max(1, ...g.bars.map(([k]) => a[k] || 0));
    for (const [key, name, cls] of g.bars) {
      const v = a[key] || 0;
      const w = v > 0 ? Math.max(2, (Math.abs(v) / max) * plot) : 0;
      parts.push(html`<g data-bar=${key}>
        <text x=${label - 8} y=${y + barH / 2 + 5} text-anchor="end" class="chart-label">${name}</text>
        <rect x=${label} y=${y} width=${plot} height=${barH} rx="4" class="chart-track" />
        <rect x=${label} y=${y} width=${w} height=${barH} rx="4" class=${'chart-bar ' + cls} />
        <text x=${label + w + 6} y=${y + barH / 2 + 5} class="chart-value">${v}</text>
      </g>`);
      y += barH + gap;
    }
    y += groupGap - gap;
  }
  return html`<svg class="chart" viewBox=${`0 0 ${width} ${y}`} role="img"
      aria-label=${`Stars distributed ${a.stars_distributed}, spent ${a.stars_spent}; attempts ${a.total_attempts}, purchases ${a.total_purchases}, QR scans ${a.total_qr_scans}`}>
    ${parts}
  </svg>`;
}

export function Dashboard() {
  const { data, error, loading, reload } = useLoad(() => api.get('/api/admin/analytics'));
  return html`<section>
    <div class="toolbar">
      <h2>Dashboard</h2>
      <button type="button" class="secondary" onClick=${reload} disabled=${loading}>Refresh</button>
    </div>
    <${ErrorText} text=${error} />
    <${Loading} when=${loading && !data} />
    ${data && html`
      <dl class="figures">
        ${FIGURES.map(([key, name]) => html`<div class="figure"><dt>${name}</dt><dd data-figure=${key}>${data[key]}</dd></div>`)}
      </dl>
      <div class="card chart-card">
        <${Chart} a=${data} />
        <p class="muted small">Distributed: stars earned in quiz attempts. Spent: stars paid for purchases.</p>
      </div>`}
  </section>`;
}
