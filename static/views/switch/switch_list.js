// Quelmo dashboard: the table of monitored switches on the Switches overview.
//
// Sorting and the filter work on the whole list, but only the rows on screen (and a few above
// and below) are in the page: with a thousand switches, building and laying out every row
// made the first view slow. Margins above and below the table stand for the rows left out, so
// the page scrolls as if every row were there. Rows are kept by address and filled in place, so
// the sort, the filter, the focus and the scroll position survive every refresh and every live
// update.

import { el, formatNumber, formatPercent, plural, switchHref } from '../../ui.js';
import { setSparkline, sparkline } from './sparkline.js';
import {
  displayName,
  figureRead,
  figureSource,
  pollProblem,
  setStatusBadge,
  statusBadge,
  statusLabel,
  statusRank,
} from './switch_status.js';

/** Lists up to this long are drawn whole. */
const DRAW_ALL_UP_TO = 60;
/** Rows drawn beyond each edge of the screen, so that scrolling shows no gap. */
const OVERSCAN_ROWS = 12;
/** Row height assumed until one has been measured, in pixels. */
const ROW_HEIGHT_GUESS = 37;
/** Polls a CPU trend holds at most. */
const TREND_SLOTS = 48;

// ---------------------------------------------------------------------------------------------
// Columns

/** "1d 2h 3m 4s" -> seconds, for sorting; -1 when empty. */
function uptimeSeconds(text) {
  if (!text) return -1;
  const units = { d: 86400, h: 3600, m: 60, s: 1 };
  let total = 0;
  for (const [, number, unit] of String(text).matchAll(/(\d+)\s*([dhms])/g)) {
    total += Number(number) * units[unit];
  }
  return total;
}

/** "80d 16h 40m 22s" -> "80d 16h": the two largest units the uptime text has. */
function shortUptime(text) {
  return (String(text ?? '').match(/\d+\s*[dhms]/g) ?? []).slice(0, 2).join(' ');
}

/** An IPv4 address with every part zero-padded, so that text order is address order. */
export function addressSortKey(ip) {
  const parts = String(ip).split('.');
  if (parts.length === 4 && parts.every((p) => /^\d{1,3}$/.test(p))) {
    return parts.map((p) => p.padStart(3, '0')).join('.');
  }
  return String(ip);
}

/** Figures are known only from a good poll; a failed one leaves the record's defaults. */
const polled = (sw) => sw.poll_status === 'ok';
const polledValue = (sw, value) => (polled(sw) ? value : -1);
/** CPU and memory also need a MIB that answered: a good poll of a switch without one reads 0. */
const known = (sw, figure) => polled(sw) && figureRead(sw, figure);
const knownValue = (sw, figure, value) => (known(sw, figure) ? value : -1);
/** A good poll that found no MIB for the figure. */
const unanswered = (sw, figure) => polled(sw) && !figureRead(sw, figure);

/** The numbers of a CPU trend (failed polls left out). */
function trendNumbers(sw) {
  return (sw.cpu_trend ?? []).filter((v) => v !== null && Number.isFinite(Number(v))).map(Number);
}

/** A CPU trend in words: the tooltip and accessible name of its sparkline. */
function trendText(sw) {
  if (unanswered(sw, 'cpu')) return 'No CPU trend: the switch answers none of the CPU MIBs.';
  const trend = sw.cpu_trend ?? [];
  if (trend.length === 0) return 'No CPU trend yet: it starts with the first poll.';
  const numbers = trendNumbers(sw);
  const polls = `CPU (5 min) over the last ${plural(trend.length, 'poll')}`;
  if (numbers.length === 0) return `${polls}: no poll gave a value.`;
  const last = trend[trend.length - 1];
  const lastText = last === null ? 'the last poll failed' : `last ${formatPercent(last, 0)}`;
  const range = `lowest ${formatPercent(Math.min(...numbers), 0)}, highest ${formatPercent(Math.max(...numbers), 0)}`;
  return `${polls}: ${lastText}, ${range}.`;
}

function lastPollText(sw) {
  if (!sw.last_poll) return '';
  const took = Number.isFinite(sw.poll_ms) ? ` (took ${formatNumber(sw.poll_ms)} ms)` : '';
  return `${sw.last_poll}${took}`;
}

/**
 * The columns: `sort(sw)` gives the value to sort by, `fill(td, sw)` fills a cell (first render
 * and every update; it must leave a cell that did not change untouched).
 */
const COLUMNS = [
  {
    key: 'status',
    label: 'Status',
    sort: (sw) => statusRank(sw.overall_status, sw.poll_status),
    fill: (td, sw) => {
      const badge = td.firstChild ?? td.appendChild(statusBadge());
      setStatusBadge(badge, sw.overall_status, sw.poll_status, pollProblem(sw));
    },
  },
  {
    key: 'hostname',
    label: 'Host name',
    sort: (sw) => displayName(sw).toLowerCase(),
    fill: (td, sw) => {
      const link = td.firstChild ?? td.appendChild(el('a', { href: switchHref(sw.ip) }));
      setText(link, displayName(sw));
      td.title = sw.description || '';
    },
  },
  {
    key: 'ip',
    label: 'Address',
    sort: (sw) => addressSortKey(sw.ip),
    fill: (td, sw) => setText(td, sw.ip),
  },
  {
    key: 'model',
    label: 'Model',
    sort: (sw) => (sw.model || '').toLowerCase(),
    fill: (td, sw) => {
      setText(td, sw.model || '—');
      td.title = [sw.model, sw.serial && `serial number ${sw.serial}`].filter(Boolean).join(', ');
    },
  },
  {
    key: 'uptime',
    label: 'Uptime',
    sort: (sw) => uptimeSeconds(sw.uptime),
    fill: (td, sw) => {
      // The two largest units keep the row narrow; the tooltip has the whole uptime.
      setText(td, shortUptime(sw.uptime) || '—');
      td.title = sw.uptime || '';
    },
  },
  {
    key: 'cpu',
    label: 'CPU',
    sort: (sw) => knownValue(sw, 'cpu', sw.cpu_5min),
    fill: (td, sw) => {
      // The 5-minute load is the one the High CPU alert watches.
      setText(td, known(sw, 'cpu') ? formatPercent(sw.cpu_5min, 0) : '—');
      td.title = figureTitle(sw, 'cpu', () => `1 min: ${sw.cpu_1min} %, 5 min: ${sw.cpu_5min} %`);
    },
  },
  {
    key: 'cpu_trend',
    label: 'CPU trend',
    // The busiest over the trend's polls first when sorted in descending order.
    sort: (sw) => {
      const numbers = unanswered(sw, 'cpu') ? [] : trendNumbers(sw);
      return numbers.length ? numbers.reduce((a, b) => a + b, 0) / numbers.length : -1;
    },
    fill: (td, sw) => {
      const svg = td.firstChild ?? td.appendChild(sparkline());
      const label = trendText(sw);
      // Without a CPU MIB the trend holds zeros that were never read.
      const trend = unanswered(sw, 'cpu') ? [] : (sw.cpu_trend ?? []);
      setSparkline(svg, trend, { slots: TREND_SLOTS, label });
      td.title = label;
    },
  },
  {
    key: 'memory',
    label: 'Memory',
    sort: (sw) => knownValue(sw, 'mem', sw.mem_pct),
    fill: (td, sw) => {
      setText(td, known(sw, 'mem') ? formatPercent(sw.mem_pct) : '—');
      td.title = figureTitle(
        sw,
        'mem',
        () => `${formatNumber(sw.mem_used_mb, 1)} MB used, ${formatNumber(sw.mem_free_mb, 1)} MB free`,
      );
    },
  },
  {
    key: 'interfaces',
    label: 'Interfaces',
    sort: (sw) => polledValue(sw, sw.interfaces_up),
    fill: (td, sw) => {
      setText(td, polled(sw) ? `${sw.interfaces_up} / ${sw.interface_count}` : '—');
      td.title = polled(sw) ? `${sw.interfaces_up} of ${sw.interface_count} interfaces up` : '';
    },
  },
  {
    key: 'errors',
    label: 'Errors',
    sort: (sw) => sw.error_count,
    fill: (td, sw) => {
      setText(td, String(sw.error_count));
      td.classList.toggle('cell-bad', sw.error_count > 0);
      const warnings = plural(sw.warning_count, 'warning');
      td.title = `${plural(sw.error_count, 'syslog error')}, ${warnings}`;
    },
  },
  {
    key: 'alarms',
    label: 'Alarms',
    sort: (sw) => sw.alarm_count,
    fill: (td, sw) => {
      setText(td, String(sw.alarm_count));
      td.classList.toggle('cell-bad', sw.alarm_count > 0);
    },
  },
  {
    key: 'last_poll',
    label: 'Last poll',
    sort: (sw) => sw.last_poll || '',
    fill: (td, sw) => {
      setText(td, shortTime(sw.last_poll) || 'Not yet');
      td.title = lastPollText(sw);
      td.dataset.time = sw.last_poll || '';
    },
  },
];

/**
 * The tooltip of a CPU or memory cell: `details()` and the MIB read when the figure is known,
 * why it is not after a good poll, nothing before one.
 */
function figureTitle(sw, figure, details) {
  if (known(sw, figure)) {
    const source = figureSource(sw, figure);
    return source ? `${details()} (${source})` : details();
  }
  if (!polled(sw)) return '';
  return `The switch answers none of the ${figure === 'cpu' ? 'CPU' : 'memory'} MIBs Quelmo reads.`;
}

/** "2024-05-01 08:00:00" -> "08:00:00" when that is today, unchanged otherwise. */
function shortTime(text) {
  if (!text) return '';
  const now = new Date();
  const two = (n) => String(n).padStart(2, '0');
  const today = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} `;
  return text.startsWith(today) ? text.slice(today.length) : text;
}

function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
}

function compareValues(a, b) {
  if (typeof a === 'number' && typeof b === 'number') return a - b;
  return String(a).localeCompare(String(b));
}

/** Whether a switch matches the filter text (lower case, trimmed). */
function matches(sw, needle) {
  if (!needle) return true;
  const haystack = [
    displayName(sw),
    sw.ip,
    sw.model,
    sw.description,
    sw.location,
    sw.contact,
    statusLabel(sw.overall_status, sw.poll_status),
  ]
    .join('\n')
    .toLowerCase();
  return haystack.includes(needle);
}

// ---------------------------------------------------------------------------------------------
// Table

/**
 * The switch table. `view` holds the sort and the filter ({ sortKey, descending, filter }) and
 * is changed here when the user sorts; `actions(sw)` gives the buttons of a row's last cell.
 * Call setSwitches() with every full read, updateSwitch() with a single new record, and
 * setFilter() when the filter text changes. `onChange(counts)` hears { total, shown } after
 * each of them.
 */
export class SwitchList {
  /** Switch records by address. */
  #switches = new Map();
  /** Addresses in the monitor's order, as last read. */
  #inventoryOrder = [];
  /** The records to show, sorted and filtered. */
  #order = [];
  /** Rows by address: { tr, cells, sw (the record last drawn) }. */
  #rows = new Map();
  #rowHeight = ROW_HEIGHT_GUESS;
  #frame = 0;

  constructor({ view, actions, onChange }) {
    this.view = view;
    this.actions = actions;
    this.onChange = onChange;
    this.headerCells = COLUMNS.map((column) =>
      el(
        'th',
        { dataset: { column: column.key } },
        el(
          'button',
          { type: 'button', class: 'th-sort', on: { click: () => this.#sortBy(column.key) } },
          column.label,
          el('span', { class: 'sort-mark', attrs: { 'aria-hidden': 'true' } }),
        ),
      ),
    );
    this.thead = el('thead', {}, el('tr', {}, this.headerCells, el('th', { text: '' })));
    this.tbody = el('tbody');
    this.table = el(
      'table',
      { class: 'table table-switches', id: 'switches-table' },
      this.thead,
      this.tbody,
    );
    this.#showSortMarks();
  }

  /** Starts following the page's scrolling; ends by itself once the table has left the page. */
  attach() {
    const onScroll = () => {
      if (!this.table.isConnected) {
        window.removeEventListener('scroll', onScroll, true);
        window.removeEventListener('resize', onScroll);
        return;
      }
      this.#scheduleDraw();
    };
    // Capturing: whichever element scrolls, the table may come into view.
    window.addEventListener('scroll', onScroll, { capture: true, passive: true });
    window.addEventListener('resize', onScroll, { passive: true });
  }

  /**
   * Shows `switches` (the whole list, in the monitor's order). A record older than the one
   * shown (a live update that arrived while this list was on its way) is not taken.
   */
  setSwitches(switches) {
    const known = this.#switches;
    this.#switches = new Map(
      switches.map((sw) => {
        const shown = known.get(sw.ip);
        return [sw.ip, shown && (shown.last_poll || '') > (sw.last_poll || '') ? shown : sw];
      }),
    );
    this.#inventoryOrder = switches.map((sw) => sw.ip);
    for (const ip of this.#rows.keys()) {
      if (!this.#switches.has(ip)) {
        this.#rows.get(ip).tr.remove();
        this.#rows.delete(ip);
      }
    }
    this.#arrange();
  }

  /** Shows a new record of one switch; false when the switch is not in the list. */
  updateSwitch(sw) {
    if (!this.#switches.has(sw.ip)) return false;
    this.#switches.set(sw.ip, sw);
    this.#arrange();
    return true;
  }

  /** The record shown for `ip`, if any. */
  switchAt(ip) {
    return this.#switches.get(ip);
  }

  setFilter(text) {
    this.view.filter = text;
    this.#arrange();
  }

  #sortBy(key) {
    if (this.view.sortKey === key) {
      this.view.descending = !this.view.descending;
    } else {
      this.view.sortKey = key;
      this.view.descending = false;
    }
    this.#showSortMarks();
    this.#arrange();
  }

  #showSortMarks() {
    for (const th of this.headerCells) {
      const sorted = th.dataset.column === this.view.sortKey;
      th.setAttribute(
        'aria-sort',
        sorted ? (this.view.descending ? 'descending' : 'ascending') : 'none',
      );
      const mark = this.view.descending ? '▼' : '▲';
      th.querySelector('.sort-mark').textContent = sorted ? mark : '';
    }
  }

  /** Sorts and filters the whole list, then draws the rows on screen. */
  #arrange() {
    const needle = this.view.filter.trim().toLowerCase();
    let order = this.#inventoryOrder.map((ip) => this.#switches.get(ip));
    const column = COLUMNS.find((c) => c.key === this.view.sortKey);
    if (column) {
      const sign = this.view.descending ? -1 : 1;
      order = order
        .map((sw, position) => ({ sw, key: column.sort(sw), position }))
        .sort((a, b) => sign * compareValues(a.key, b.key) || a.position - b.position)
        .map((entry) => entry.sw);
    }
    this.#order = needle ? order.filter((sw) => matches(sw, needle)) : order;
    this.table.dataset.total = String(this.#inventoryOrder.length);
    this.table.dataset.shown = String(this.#order.length);
    this.#draw();
    this.onChange?.({ total: this.#inventoryOrder.length, shown: this.#order.length });
  }

  #scheduleDraw() {
    if (this.#frame) return;
    this.#frame = requestAnimationFrame(() => {
      this.#frame = 0;
      this.#draw();
    });
  }

  /** The range of #order to have in the page: [start, end). */
  #windowRange() {
    const count = this.#order.length;
    if (count <= DRAW_ALL_UP_TO || !this.table.isConnected) {
      return [0, Math.min(count, DRAW_ALL_UP_TO)];
    }
    const height = this.#rowHeight;
    // Where the first row of the list is (or would be), relative to the top of the screen.
    const marginTop = parseFloat(this.table.style.marginTop) || 0;
    const listTop = this.table.getBoundingClientRect().top - marginTop + this.thead.offsetHeight;
    let start = Math.floor(-listTop / height) - OVERSCAN_ROWS;
    let end = Math.ceil((window.innerHeight - listTop) / height) + OVERSCAN_ROWS;
    start = Math.max(0, Math.min(count, start));
    end = Math.max(0, Math.min(count, end));
    if (end <= start) {
      // The list is wholly below or above the screen: its edge nearest to the screen.
      return listTop > 0 ? [0, Math.min(count, OVERSCAN_ROWS)] : [Math.max(0, count - OVERSCAN_ROWS), count];
    }
    return [start, end];
  }

  #draw() {
    for (let attempt = 0; attempt < 2; attempt += 1) {
      const [start, end] = this.#windowRange();
      this.#placeRows(this.#order.slice(start, end).map((sw) => this.#rowFor(sw).tr));
      const drawn = end - start;
      const marginTop = start * this.#rowHeight;
      const marginBottom = (this.#order.length - end) * this.#rowHeight;
      this.table.style.marginTop = marginTop ? `${marginTop}px` : '';
      this.table.style.marginBottom = marginBottom ? `${marginBottom}px` : '';
      if (drawn === 0 || drawn === this.#order.length || !this.table.isConnected) return;
      // Rows may be taller or shorter than assumed: measure, and place again once if so.
      const measured = this.tbody.offsetHeight / drawn;
      if (!(measured > 0) || Math.abs(measured - this.#rowHeight) < 0.5) return;
      this.#rowHeight = measured;
    }
  }

  /** Makes `wanted` the rows of the table body, moving as few as possible. */
  #placeRows(wanted) {
    const keep = new Set(wanted);
    for (const tr of [...this.tbody.children]) {
      if (!keep.has(tr)) tr.remove();
    }
    let cursor = this.tbody.firstChild;
    for (const tr of wanted) {
      if (tr === cursor) {
        cursor = cursor.nextSibling;
      } else {
        this.tbody.insertBefore(tr, cursor);
      }
    }
  }

  /** The row of `sw`, made when first needed and filled when its record changed. */
  #rowFor(sw) {
    let row = this.#rows.get(sw.ip);
    if (!row) {
      const cells = COLUMNS.map((column) => el('td', { class: `cell-${column.key}` }));
      const actions = el('td', { class: 'cell-actions' }, this.actions(() => row.sw));
      row = { tr: el('tr', { dataset: { ip: sw.ip } }, cells, actions), cells, sw: null };
      this.#rows.set(sw.ip, row);
    }
    if (row.sw !== sw) {
      row.sw = sw;
      COLUMNS.forEach((column, i) => column.fill(row.cells[i], sw));
      row.tr.className = `row-${sw.poll_status === 'unknown' ? 'pending' : sw.overall_status}`;
    }
    return row;
  }
}
