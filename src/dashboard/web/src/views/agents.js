// Agents: create, edit, pause or resume, pause or resume all, delete with confirmation.

import { api } from '../api.js';
import { el, field, replace_children, select } from '../dom.js';
import { PERIODS, usd } from '../format.js';
import { message_area, run_action, status_badge } from '../widgets.js';

function amount_input(attrs) {
  return el('input', { type: 'number', min: '0', step: 'any', inputmode: 'decimal', ...attrs });
}

// The cap as a number, or an error text for the form.
function parse_cap(text) {
  if (text.trim() === '') return { error: 'Enter a cap in USD.' };
  const value = Number(text);
  if (!Number.isFinite(value) || value < 0) return { error: 'The cap must be a number of USD, 0 or more.' };
  return { value };
}

function create_form(providers, on_created) {
  const messages = message_area();
  const name = el('input', { name: 'name', required: true, autocomplete: 'off' });
  const provider = select({ name: 'provider' }, providers, providers[0]);
  const key = el('input', { name: 'api_key', type: 'password', required: true, autocomplete: 'off' });
  const cap = amount_input({ name: 'limit_usd', required: true, value: '10' });
  const period = select({ name: 'period' }, PERIODS, 'monthly');
  const base_url = el('input', { name: 'base_url', type: 'url', placeholder: 'https://host/v1',
                                 autocomplete: 'off' });
  const base_field = field('Base URL', base_url, 'Required for a custom OpenAI-compatible provider.');
  const sync_custom = () => {
    const custom = provider.value === 'custom';
    base_field.hidden = !custom;
    base_url.required = custom;
  };
  provider.addEventListener('change', sync_custom);
  sync_custom();
  const submit = el('button', { type: 'submit', class: 'primary', text: 'Create agent' });
  const form = el('form', { class: 'card form', 'aria-label': 'Create agent', novalidate: true },
                  el('h3', { text: 'New agent' }),
                  el('div', { class: 'form-grid' }, field('Name', name), field('Provider', provider),
                     field('Provider API key', key, 'Stored sealed; shown masked from now on.'),
                     field('Cap (USD)', cap), field('Period', period), base_field),
                  el('div', { class: 'actions' }, submit), messages.node);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const limit = parse_cap(cap.value);
    if (!name.value.trim()) return messages.error('Give the agent a name.');
    if (!key.value) return messages.error('Paste the provider API key.');
    if (limit.error) return messages.error(limit.error);
    if (provider.value === 'custom' && !base_url.value.trim())
      return messages.error('A custom provider needs a base URL.');
    const body = { name: name.value.trim(), provider: provider.value, api_key: key.value,
                   limit_usd: limit.value, period: period.value };
    if (provider.value === 'custom') body.base_url = base_url.value.trim();
    const created = await run_action(messages, submit, () => api('POST', '/agents', body));
    if (created) {
      form.reset();
      sync_custom();
      await on_created(`Created agent "${body.name}".`);
    }
  });
  return form;
}

function edit_row(agent, columns, on_saved, on_cancel) {
  const messages = message_area();
  const name = el('input', { name: 'name', value: agent.name, 'aria-label': 'Name' });
  const cap = amount_input({ name: 'limit_usd', value: String(agent.limit_usd), 'aria-label': 'Cap (USD)' });
  const period = select({ name: 'period', 'aria-label': 'Period' }, PERIODS, agent.period);
  const base_url = agent.provider === 'custom'
    ? el('input', { name: 'base_url', value: agent.base_url ?? '', 'aria-label': 'Base URL' }) : null;
  const save = el('button', { type: 'submit', class: 'primary', text: 'Save' });
  const form = el('form', { class: 'edit-form', 'aria-label': `Edit ${agent.name}`, novalidate: true },
                  field('Name', name), field('Cap (USD)', cap), field('Period', period),
                  base_url ? field('Base URL', base_url) : null,
                  el('div', { class: 'actions' }, save,
                     el('button', { type: 'button', text: 'Cancel', onclick: on_cancel })),
                  messages.node);
  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const limit = parse_cap(cap.value);
    if (!name.value.trim()) return messages.error('Give the agent a name.');
    if (limit.error) return messages.error(limit.error);
    const body = { name: name.value.trim(), limit_usd: limit.value, period: period.value };
    if (base_url) {
      if (!base_url.value.trim()) return messages.error('A custom provider needs a base URL.');
      body.base_url = base_url.value.trim();
    }
    if (await run_action(messages, save, () => api('PUT', `/agents/${encodeURIComponent(agent.id)}`, body)))
      await on_saved(`Saved agent "${body.name}".`);
  });
  return el('tr', { class: 'edit-row' }, el('td', { colspan: columns }, form));
}

function agent_row(agent, handlers) {
  const messages = message_area();
  const id = encodeURIComponent(agent.id);
  const paused = agent.status === 'paused';
  const toggle = el('button', { type: 'button', text: paused ? 'Resume' : 'Pause' });
  toggle.addEventListener('click', async () => {
    if (await run_action(messages, toggle, () => api('POST', `/agents/${id}/${paused ? 'resume' : 'pause'}`)))
      await handlers.refresh();
  });
  const actions = el('div', { class: 'actions' }, el('button', { type: 'button', text: 'Edit',
                                                               onclick: () => handlers.edit(agent.id) }),
                     toggle);
  const remove = el('button', { type: 'button', class: 'danger', text: 'Delete' });
  remove.addEventListener('click', () => {
    const confirm = el('button', { type: 'button', class: 'danger', text: 'Confirm delete' });
    const cancel = el('button', { type: 'button', text: 'Cancel' });
    replace_children(actions, el('span', { class: 'confirm-text', text: `Delete "${agent.name}"? Its log entries stay.` }),
                     confirm, cancel);
    cancel.addEventListener('click', () => handlers.refresh());
    confirm.addEventListener('click', async () => {
      if (await run_action(messages, confirm, () => api('DELETE', `/agents/${id}`)))
        await handlers.refresh(`Deleted agent "${agent.name}".`);
    });
  });
  actions.append(remove);
  return el('tr', { 'data-agent-id': agent.id },
            el('td', { text: agent.name }), el('td', { text: agent.provider }),
            el('td', {}, el('code', { class: 'masked-key', text: agent.api_key }),
               agent.key_needs_reentry
                 ? el('span', { class: 'badge badge-limit_reached', text: 'key must be re-entered' }) : null),
            el('td', { text: `${usd(agent.spent_usd)} / ${usd(agent.limit_usd)}` },
               agent.needs_attention
                 ? el('span', { class: 'badge badge-limit_reached', text: 'unreadable: set the limit again' }) : null),
            el('td', { text: agent.period }), el('td', {}, status_badge(agent.status)),
            el('td', {}, actions, messages.node));
}

export async function render(view) {
  const banner = message_area();
  const list = el('tbody');
  const columns = 7;
  let editing = null;

  const refresh = async (note) => {
    const agents = await api('GET', '/agents');
    replace_children(list, agents.length === 0
      ? el('tr', {}, el('td', { colspan: columns, class: 'empty', text: 'No agents yet.' }))
      : agents.map((agent) => agent.id === editing
        ? edit_row(agent, columns, async (text) => { editing = null; await refresh(text); },
                   () => { editing = null; refresh(); })
        : agent_row(agent, handlers)));
    if (note) banner.info(note);
  };
  const handlers = {
    refresh: (note) => refresh(note).catch((failure) => banner.error(failure.message)),
    edit: (id) => { editing = id; handlers.refresh(); },
  };

  const bulk = (path, verb) => {
    const button = el('button', { type: 'button', text: verb });
    button.addEventListener('click', async () => {
      let answer;
      if (await run_action(banner, button, async () => { answer = await api('POST', path); }))
        await handlers.refresh(`${verb}: ${answer.count} agent${answer.count === 1 ? '' : 's'} changed.`);
    });
    return button;
  };

  const providers = await api('GET', '/providers');
  await refresh();
  view.append(create_form(providers, (note) => handlers.refresh(note)),
              el('section', { class: 'card' },
                 el('header', { class: 'card-head' }, el('h3', { text: 'Your agents' }),
                    el('div', { class: 'actions' }, bulk('/pause-all', 'Pause all'),
                       bulk('/resume-all', 'Resume all'))),
                 banner.node,
                 el('table', { class: 'table', 'aria-label': 'Agents' },
                    el('thead', {}, el('tr', {}, ['Name', 'Provider', 'Key', 'Spent / cap', 'Period',
                                                  'Status', 'Actions'].map((h) => el('th', { text: h })))),
                    list)));
}
