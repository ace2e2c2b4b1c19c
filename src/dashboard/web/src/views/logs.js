// Logs: newest first, filtered by agent (deleted ones too), status, model, a text search over
// model and reason and a time range; one entry's every member in its detail view; the whole log
// that matches the filters exported as CSV, however few rows are on screen.

import { api } from '../api.js';
import { el, field, replace_children, select } from '../dom.js';
import { count, duration, usd_exact, when } from '../format.js';
import { remember_agent_names, remembered_name } from '../live.js';
import { message_area, run_action } from '../widgets.js';

const COLUMNS = [
  ['timestamp', 'Time'], ['agent', 'Agent'], ['model', 'Model'], ['status', 'Status'],
  ['input_tokens', 'Input'], ['output_tokens', 'Output'], ['tokens', 'Tokens'],
  ['cache_read_tokens', 'Cache read'], ['cache_creation_tokens', 'Cache write'],
  ['cost', 'Cost (USD)'], ['pricing', 'Pricing'], ['duration_ms', 'Duration'],
  ['http_status', 'HTTP status'], ['reason', 'Reason'], ['stop_reason', 'Stop reason'],
];
const TIME_RANGES = [['', 'Any time'], ['1h', 'Last hour'], ['24h', 'Last 24 hours'], ['7d', 'Last 7 days'],
                     ['30d', 'Last 30 days']];
const HOURS = { '1h': 1, '24h': 24, '7d': 24 * 7, '30d': 24 * 30 };

// One CSV cell; a text a spreadsheet would run as a formula gets a leading quote mark.
function csv_cell(value) {
  let text = value === undefined || value === null ? '' : String(value);
  if (typeof value === 'string' && /^[=+\-@\t\r]/.test(text)) text = `'${text}`;
  return /[",\r\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

export function logs_csv(entries, agent_name) {
  const lines = [COLUMNS.map(([key]) => (key === 'agent' ? 'agent_id,agent_name' : key)).join(',')];
  for (const entry of entries) {
    lines.push(COLUMNS.flatMap(([key]) => (key === 'agent'
      ? [csv_cell(entry.agent_id), csv_cell(agent_name(entry.agent_id))]
      : [csv_cell(entry[key])])).join(','));
  }
  return `${lines.join('\r\n')}\r\n`;
}

function cell(entry, key, agent_name) {
  switch (key) {
    case 'timestamp': return when(entry.timestamp);
    case 'agent': return agent_name(entry.agent_id);
    case 'cost': return usd_exact(entry.cost);
    case 'duration_ms': return duration(entry.duration_ms);
    case 'input_tokens': case 'output_tokens': case 'tokens':
    case 'cache_read_tokens': case 'cache_creation_tokens':
      return entry[key] === undefined ? '—' : count(entry[key]);
    default: return entry[key] ?? '—';
  }
}

// What tells one entry from another across refreshes: entries carry no id of their own.
function entry_key(entry) {
  return JSON.stringify([entry.timestamp, entry.agent_id, entry.model, entry.status, entry.cost]);
}

// Every member of the entry as stored, those this page does not know included.
function detail_view(entry, agent_name, on_close) {
  const close = el('button', { type: 'button', text: 'Close', 'aria-label': 'Close entry details', onclick: on_close });
  const known = new Map(COLUMNS);
  const facts = Object.entries(entry).flatMap(([key, value]) => [
    el('dt', { text: known.get(key) ?? key }),
    el('dd', { text: key === 'cost' ? `${usd_exact(value)} (${value})`
                   : key === 'timestamp' ? `${when(value)} (${value})`
                   : key === 'agent_id' ? `${agent_name(value)} (${value})`
                   : value === null ? '—' : typeof value === 'object' ? JSON.stringify(value) : String(value) }),
  ]);
  const panel = el('section', { class: 'entry-detail', 'aria-label': 'Log entry details', tabindex: -1 },
                   el('div', { class: 'card-head' }, el('h2', { text: 'Log entry' }), close),
                   el('dl', { class: 'facts' }, facts));
  panel.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      on_close();
    }
  });
  return panel;
}

export async function render(view) {
  const messages = message_area();
  const [known_agents, models] = await Promise.all([api('GET', '/log-agents'), api('GET', '/pricing/models')]);
  remember_agent_names(known_agents.filter((a) => !a.deleted).map((a) => ({ id: a.agent_id, name: a.name })));
  const names = new Map(known_agents.filter((a) => !a.deleted).map((a) => [a.agent_id, a.name]));
  const agent_name = (id) => {
    if (names.has(id)) return names.get(id);
    const remembered = remembered_name(id);
    return remembered ? `${remembered} (deleted)` : `${id} (deleted)`;
  };
  const agent = select({ name: 'agent' }, [['', 'All agents'], ...known_agents.map((a) => [a.agent_id, agent_name(a.agent_id)])], '');
  const status = select({ name: 'status' }, [['', 'Any status'], 'success', 'error', 'blocked'], '');
  const model = select({ name: 'model' }, [['', 'All models'], ...models.map((m) => m.model)], '');
  const search = el('input', { type: 'search', name: 'q', placeholder: 'model or reason', autocomplete: 'off' });
  const time = select({ name: 'time' }, TIME_RANGES, '');
  const limit = select({ name: 'limit' }, ['50', '200', '1000', '2000'], '200');
  const body = el('tbody');
  const detail = el('div', { class: 'detail-slot' });
  const summary = el('p', { class: 'hint', role: 'status', 'data-testid': 'logs-summary' });
  let open_key = null;

  const query = (row_limit) => {
    const params = new URLSearchParams();
    for (const [name, control] of [['agent', agent], ['status', status], ['model', model]])
      if (control.value) params.set(name, control.value);
    if (search.value.trim()) params.set('q', search.value.trim());
    if (time.value) params.set('from', new Date(Date.now() - HOURS[time.value] * 3600e3).toISOString());
    params.set('limit', String(row_limit));
    return params;
  };

  const show_detail = (entry, focus) => {
    open_key = entry ? entry_key(entry) : null;
    if (!entry) {
      detail.replaceChildren();
      return;
    }
    const panel = detail_view(entry, agent_name, () => {
      const key = open_key;
      show_detail(null);
      body.querySelector(`button[data-entry="${CSS.escape(key)}"]`)?.focus();
    });
    replace_children(detail, panel);
    if (focus) panel.focus();
  };

  const load = async () => {
    const searched = search.value.trim();
    const rows = await api('GET', `/logs?${query(limit.value)}`);
    const matching = searched ? `entries matching "${searched}"` : 'matching entries';
    replace_children(summary, rows.length === Number(limit.value)
      ? `Showing the newest ${rows.length} ${matching}; Export CSV takes every match.`
      : `${rows.length} ${rows.length === 1 ? matching.replace('entries', 'entry') : matching}.`);
    const focused = document.activeElement?.dataset?.entry;
    replace_children(body, rows.length === 0
      ? el('tr', {}, el('td', { colspan: COLUMNS.length + 1, class: 'empty', text: 'No log entries match.' }))
      : rows.map((entry) => {
        const key = entry_key(entry);
        const open = el('button', { type: 'button', class: 'link', text: 'Details', 'data-entry': key,
                                    'aria-label': `Details of the ${entry.status} entry at ${when(entry.timestamp)}`,
                                    onclick: () => show_detail(entry, true) });
        return el('tr', { class: `log-${entry.status}` },
                  COLUMNS.map(([column]) => el('td', { 'data-column': column, text: cell(entry, column, agent_name) })),
                  el('td', {}, open));
      }));
    // An open detail stays while its entry is among the rows (entries never change), else closes;
    // a Details button that had the focus has it again.
    if (open_key !== null && !rows.some((entry) => entry_key(entry) === open_key)) show_detail(null);
    if (focused) body.querySelector(`button[data-entry="${CSS.escape(focused)}"]`)?.focus();
  };
  for (const control of [agent, status, model, time, limit])
    control.addEventListener('change', () => run_action(messages, null, load));
  let typing = null;
  search.addEventListener('input', () => {
    clearTimeout(typing);
    typing = setTimeout(() => run_action(messages, null, load), 250);
  });

  const exporter = el('button', { type: 'button', text: 'Export CSV' });
  exporter.addEventListener('click', () => run_action(messages, exporter, async () => {
    const every = await api('GET', `/logs?${query('all')}`);
    const blob = new Blob([logs_csv(every, agent_name)], { type: 'text/csv' });
    const link = el('a', { href: URL.createObjectURL(blob),
                           download: `tallyrun-logs-${new Date().toISOString().slice(0, 10)}.csv` });
    document.body.append(link);
    link.click();
    link.remove();
    setTimeout(() => URL.revokeObjectURL(link.href), 0);
    messages.info(`Exported ${every.length} entr${every.length === 1 ? 'y' : 'ies'}.`);
  }));
  await load();
  view.append(el('section', { class: 'card' },
    el('div', { class: 'filters' }, field('Agent', agent), field('Status', status), field('Model', model),
       field('Search', search), field('Time', time), field('Show', limit), exporter),
    messages.node, summary, detail,
    el('div', { class: 'table-scroll', role: 'region', 'aria-label': 'Request log', tabindex: 0 },
       el('table', { class: 'table log-table', 'aria-label': 'Request log' },
          el('thead', {}, el('tr', {}, COLUMNS.map(([, label]) => el('th', { scope: 'col', text: label })),
                                   el('th', { scope: 'col', text: 'Entry' }))), body))));
  return { update: load };
}
