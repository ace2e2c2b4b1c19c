// Connect: the settings a client needs, per agent. The local access key is fetched only when
// the user asks to reveal or copy it, and kept only in this page's memory.

import { api } from '../api.js';
import { el, replace_children } from '../dom.js';
import { copy_text, message_area, run_action } from '../widgets.js';

const HIDDEN_KEY = '••••••••••••••••';
let local_key = null;

async function reveal_key() {
  if (local_key === null) local_key = (await api('POST', '/local-key/reveal')).local_api_key;
  return local_key;
}

// One setting line: name, value (the key's lines stay hidden until revealed) and a copy button.
function setting(label, value_of, { secret = false, messages, on_reveal } = {}) {
  const value = el('code', { class: 'setting-value', text: secret ? HIDDEN_KEY : value_of(null) });
  const copy = el('button', { type: 'button', text: 'Copy' });
  copy.addEventListener('click', () => run_action(messages, copy, async () => {
    const key = secret ? await reveal_key() : null;
    await copy_text(value_of(key));
    messages.info(`Copied ${label}.`);
  }));
  const buttons = [copy];
  if (secret) {
    const reveal = el('button', { type: 'button', text: 'Reveal' });
    reveal.addEventListener('click', () => run_action(messages, reveal, async () => {
      on_reveal(await reveal_key());
    }));
    buttons.unshift(reveal);
  }
  const row = el('div', { class: 'setting' }, el('span', { class: 'setting-label', text: label }),
                 value, el('div', { class: 'actions' }, buttons));
  return { row, show: (key) => replace_children(value, value_of(key)), secret };
}

function agent_block(agent, proxy_port) {
  const messages = message_area();
  const base = `http://127.0.0.1:${proxy_port}/proxy/${agent.id}`;
  const settings = [];
  const on_reveal = (key) => settings.filter((s) => s.secret).forEach((s) => s.show(key));
  const add = (label, value_of, secret) => {
    const item = setting(label, value_of, { secret, messages, on_reveal });
    settings.push(item);
    return item.row;
  };
  const anthropic = agent.provider === 'anthropic';
  return el('article', { class: 'card connect-card', 'data-agent-id': agent.id },
            el('h3', { text: agent.name }),
            anthropic ? el('p', { class: 'hint', text: 'Anthropic agents serve the Messages API only: use the Claude Code settings.' })
              : [el('h4', { text: 'OpenAI-compatible clients' }),
                 add('Base URL', () => `${base}/v1`, false),
                 add('API key', (key) => key, true)],
            el('h4', { text: 'Claude Code' }),
            add('ANTHROPIC_BASE_URL', () => `ANTHROPIC_BASE_URL=${base}`, false),
            add('ANTHROPIC_API_KEY', (key) => `ANTHROPIC_API_KEY=${key}`, true),
            anthropic ? null : el('p', { class: 'hint', text: 'Claude Code calls go to Anthropic with this agent\'s provider key.' }),
            messages.node);
}

export async function render(view) {
  const overview = await api('GET', '/overview');
  view.append(el('p', { class: 'intro', text: 'Point your client at the proxy instead of the provider. The key below is Tallyrun\'s local access key, not your provider key.' }));
  if (overview.proxy_port === null) {
    view.append(el('p', { class: 'message message-error', role: 'alert',
                          text: 'The dashboard does not know the proxy port (PROXY_PORT is not set). Restart Tallyrun.' }));
    return;
  }
  if (overview.agents.length === 0) {
    view.append(el('p', { class: 'empty', text: 'No agents yet. Create one on the Agents page.' }));
    return;
  }
  view.append(el('section', { class: 'connect-grid' },
                 overview.agents.map((agent) => agent_block(agent, overview.proxy_port))));
}
