// Pieces several views share: the spend bar, in-place messages and the action runner.

import { ApiError } from './api.js';
import { el, replace_children } from './dom.js';
import { spend_level, usd } from './format.js';

// A bar of `spent` against `limit`: amber from warn_ratio of the cap, red at the cap.
export function spend_bar(spent, limit, warn_ratio, label) {
  const level = spend_level(spent, limit, warn_ratio);
  const cap = Number(limit);
  const ratio = cap > 0 ? Math.min(Number(spent) / cap, 1) : 0;
  const fill = el('div', { class: 'bar-fill' });
  fill.style.width = `${(ratio * 100).toFixed(1)}%`;
  const text = cap > 0 ? `${usd(spent)} of ${usd(cap)}` : `${usd(spent)} (no cap)`;
  return el('div', { class: `spend spend-${level}`, 'data-level': level },
            el('div', {
              class: 'bar',
              role: 'meter',
              'aria-label': label,
              'aria-valuemin': 0,
              'aria-valuemax': cap > 0 ? cap : 0,
              'aria-valuenow': Number(spent) || 0,
            }, fill),
            el('div', { class: 'bar-text', text }));
}

// A message area that stays put under its form: errors in red, confirmations in green.
export function message_area() {
  const node = el('p', { class: 'message', role: 'status', 'aria-live': 'polite', hidden: true });
  return {
    node,
    error(text) {
      node.className = 'message message-error';
      node.setAttribute('role', 'alert');
      replace_children(node, text);
      node.hidden = false;
    },
    info(text) {
      node.className = 'message message-info';
      node.setAttribute('role', 'status');
      replace_children(node, text);
      node.hidden = false;
    },
    clear() {
      node.hidden = true;
      node.replaceChildren();
    },
  };
}

// Runs `action` with `button` disabled; a refusal lands in `messages` with the server's detail,
// so no failed action goes unnoticed. Answers whether the action succeeded.
export async function run_action(messages, button, action) {
  messages.clear();
  if (button) button.disabled = true;
  try {
    await action();
    return true;
  } catch (failure) {
    const text = failure instanceof ApiError ? failure.message : `Unexpected error: ${failure}`;
    messages.error(text);
    return false;
  } finally {
    if (button) button.disabled = false;
  }
}

// Copies `text`; the clipboard API first, a hidden text area where it is not allowed.
export async function copy_text(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return;
    } catch {
      // Permission refused (headless or unfocused page): fall through to the older way.
    }
  }
  const area = el('textarea', { class: 'offscreen', readonly: true });
  area.value = text;
  document.body.append(area);
  area.select();
  const copied = document.execCommand('copy');
  area.remove();
  if (!copied) throw new Error('The browser refused to copy; select the text and copy it by hand.');
}

export function status_badge(status) {
  return el('span', { class: `badge badge-${status}`, text: status });
}
