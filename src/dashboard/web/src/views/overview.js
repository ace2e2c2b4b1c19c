// Overview: totals and caps, one card per agent, the account cap and spend over time.

import { api } from '../api.js';
import { spend_chart } from '../chart.js';
import { el } from '../dom.js';
import { usd } from '../format.js';
import { spend_bar, status_badge } from '../widgets.js';

const MAX_LOGS = 2000;

function agent_card(agent, warn_ratio) {
  return el('article', { class: 'card agent-card', 'data-agent-id': agent.id },
            el('header', { class: 'card-head' }, el('h3', { text: agent.name }),
               status_badge(agent.status)),
            spend_bar(agent.spent_usd, agent.limit_usd, warn_ratio, `${agent.name} spend`),
            el('dl', { class: 'facts' },
               el('dt', { text: 'Provider' }), el('dd', { text: agent.provider }),
               el('dt', { text: 'Period' }), el('dd', { text: agent.period })));
}

export async function render(view) {
  const [overview, logs] = await Promise.all([api('GET', '/overview'),
                                              api('GET', `/logs?limit=${MAX_LOGS}`)]);
  const { totals, account_cap: cap, warn_ratio: warn } = overview;
  const cap_limit = cap.limit_usd;
  view.append(
    el('section', { class: 'totals' },
       el('div', { class: 'card stat' }, el('span', { class: 'stat-label', text: 'Total spend' }),
          el('strong', { class: 'stat-value', 'data-testid': 'total-spend', text: usd(totals.spend_usd) })),
       el('div', { class: 'card stat' }, el('span', { class: 'stat-label', text: 'Sum of agent caps' }),
          el('strong', { class: 'stat-value', text: usd(totals.limit_usd) })),
       el('div', { class: 'card stat' }, el('span', { class: 'stat-label', text: 'Active agents' }),
          el('strong', { class: 'stat-value', text: `${totals.active_agents} of ${totals.agent_count}` }))),
    el('section', { class: 'card', 'data-testid': 'account-cap-card' },
       el('header', { class: 'card-head' }, el('h3', { text: 'Account-wide cap' }),
          cap.blocked ? status_badge('blocked') : null),
       spend_bar(cap.spent_usd, cap_limit, warn, 'Account spend'),
       el('p', { class: 'hint', text: cap_limit === null
                 ? `No account-wide cap (${cap.period} period).`
                 : `${usd(cap_limit)} per ${cap.period} period.` })),
    el('h2', { text: 'Agents' }),
    overview.agents.length === 0
      ? el('p', { class: 'empty', text: 'No agents yet. Create one on the Agents page.' })
      : el('section', { class: 'agent-grid' }, overview.agents.map((a) => agent_card(a, warn))),
    el('h2', { text: 'Spend over time' }),
    el('section', { class: 'card' }, spend_chart(logs)));
}
