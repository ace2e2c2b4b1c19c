// The spend-over-time chart: cumulative cost of the log's entries, drawn as inline SVG.

import { el, svg } from './dom.js';
import { usd } from './format.js';

const WIDTH = 640;
const HEIGHT = 200;
const PAD = { left: 64, right: 16, top: 12, bottom: 28 };

// `entries` in any order; only those with a cost count.
export function spend_chart(entries) {
  const points = entries
    .filter((entry) => Number(entry.cost) > 0 && !Number.isNaN(Date.parse(entry.timestamp)))
    .map((entry) => ({ time: Date.parse(entry.timestamp), cost: Number(entry.cost) }))
    .sort((a, b) => a.time - b.time);
  if (points.length === 0)
    return el('p', { class: 'empty', 'data-testid': 'chart-empty', text: 'No metered calls yet.' });

  let total = 0;
  const series = points.map((point) => ({ time: point.time, total: (total += point.cost) }));
  const first = series[0].time;
  const last = series[series.length - 1].time;
  const span = Math.max(last - first, 1);
  const x = (time) =>
    series.length === 1 ? PAD.left + (WIDTH - PAD.left - PAD.right) / 2
                        : PAD.left + ((time - first) / span) * (WIDTH - PAD.left - PAD.right);
  const y = (value) => HEIGHT - PAD.bottom - (value / total) * (HEIGHT - PAD.top - PAD.bottom);

  // A step line: spend stays flat between calls and jumps at each one.
  let path = `M ${x(first).toFixed(1)} ${y(0).toFixed(1)}`;
  let previous = 0;
  for (const point of series) {
    path += ` L ${x(point.time).toFixed(1)} ${y(previous).toFixed(1)}`;
    path += ` L ${x(point.time).toFixed(1)} ${y(point.total).toFixed(1)}`;
    previous = point.total;
  }
  const base = HEIGHT - PAD.bottom;
  return svg('svg', {
    class: 'chart',
    viewBox: `0 0 ${WIDTH} ${HEIGHT}`,
    role: 'img',
    'aria-label': `Spend over time: ${usd(total)} over ${series.length} calls`,
    'data-testid': 'spend-chart',
  },
  svg('line', { class: 'axis', x1: PAD.left, y1: base, x2: WIDTH - PAD.right, y2: base }),
  svg('line', { class: 'axis', x1: PAD.left, y1: PAD.top, x2: PAD.left, y2: base }),
  svg('text', { class: 'tick', x: PAD.left - 6, y: PAD.top + 10, 'text-anchor': 'end' }, usd(total)),
  svg('text', { class: 'tick', x: PAD.left - 6, y: base, 'text-anchor': 'end' }, '$0'),
  svg('text', { class: 'tick', x: PAD.left, y: HEIGHT - 8 }, new Date(first).toLocaleString()),
  svg('text', { class: 'tick', x: WIDTH - PAD.right, y: HEIGHT - 8, 'text-anchor': 'end' },
      new Date(last).toLocaleString()),
  svg('path', { class: 'line', d: path }),
  series.map((point) => svg('circle', { class: 'dot', cx: x(point.time).toFixed(1),
                                        cy: y(point.total).toFixed(1), r: 3 },
                            svg('title', {}, `${new Date(point.time).toLocaleString()}: ${usd(point.total)}`))));
}
