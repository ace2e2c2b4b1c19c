// Number and time formatting shared by the views.

export const PERIODS = ['total', 'daily', 'weekly', 'monthly'];

export function usd(value) {
  const amount = Number(value);
  if (!Number.isFinite(amount)) return '—';
  const digits = amount !== 0 && Math.abs(amount) < 0.01 ? 6 : 2;
  return `$${amount.toFixed(digits)}`;
}

export function count(value) {
  const number = Number(value);
  return Number.isFinite(number) ? number.toLocaleString('en-US') : '—';
}

export function when(timestamp) {
  if (!timestamp) return '—';
  const date = new Date(timestamp);
  if (Number.isNaN(date.getTime())) return String(timestamp);
  return date.toLocaleString();
}

// 'ok', 'warn' (at or past warn_ratio of the cap) or 'over' (at the cap); 'none' without a cap.
export function spend_level(spent, limit, warn_ratio) {
  const cap = Number(limit);
  if (!Number.isFinite(cap) || cap <= 0) return 'none';
  const ratio = Number(spent) / cap;
  if (ratio >= 1) return 'over';
  if (ratio >= warn_ratio) return 'warn';
  return 'ok';
}
