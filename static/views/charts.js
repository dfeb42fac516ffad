// Quelmo dashboard: the line charts of every view (a switch's history, the ping plot): the
// chart box with its note while there is nothing to draw, its size, axes and colours. The
// charts are drawn by uPlot, served from /static/vendor/ (copied there from npm by the build)
// and loaded on first use. uPlot sizes and places its parts through element.style properties,
// which the page's security policy allows (it refuses <style> elements and style attributes).

import { el, formatBitRate, formatMs, formatPercent } from '../ui.js';

const UPLOT_SCRIPT = '/static/vendor/uPlot.iife.min.js';
const UPLOT_STYLESHEET = '/static/vendor/uPlot.min.css';

/** Line colours, readable on light and dark backgrounds. */
const PALETTE = ['#1f77b4', '#e8710a', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#17becf', '#bcbd22', '#7f7f7f'];

let uplotLoading = null;

function loadOnce(node) {
  return new Promise((resolve, reject) => {
    node.addEventListener('load', resolve, { once: true });
    node.addEventListener('error', () => reject(new Error(`Cannot load ${node.src || node.href}`)), { once: true });
    document.head.append(node);
  });
}

/** Resolves with the uPlot constructor once its script and stylesheet have loaded. */
function loadUplot() {
  uplotLoading ??= Promise.all([
    window.uPlot ? null : loadOnce(el('script', { src: UPLOT_SCRIPT })),
    document.querySelector(`link[href="${UPLOT_STYLESHEET}"]`)
      ? null
      : loadOnce(el('link', { rel: 'stylesheet', href: UPLOT_STYLESHEET })),
  ]).then(
    () => window.uPlot,
    (err) => {
      uplotLoading = null;
      throw err;
    },
  );
  return uplotLoading;
}

/** An axis in the page's colours: `label` under it, `extra` uPlot axis options. */
function themedAxis(label, extra = {}) {
  const style = getComputedStyle(document.documentElement);
  const text = style.getPropertyValue('--muted').trim() || '#5d6b7c';
  const grid = style.getPropertyValue('--border').trim() || '#d9dfe7';
  return { label, stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 }, ...extra };
}

/**
 * One uPlot line chart: `canvas` (the box uPlot draws in, with the id `id`) follows the width of
 * the page, `placeholder` shows `emptyText` in its place while there is nothing to draw. Once
 * drawn, the box holds the plot as `quelmoPlot` (for tests and the browser console) and
 * data-ready="true". destroy() when the view is left.
 */
export class LineChart {
  #plot = null;
  #shape = '';
  #token = 0;
  #resize = null;

  constructor({ id, emptyText, height, minWidth }) {
    this.emptyText = emptyText;
    this.height = height;
    this.minWidth = minWidth;
    this.placeholder = el('p', { class: 'muted chart-empty', text: emptyText });
    this.canvas = el('div', { class: 'chart', id });
    this.#resize = new ResizeObserver(() => this.#plot?.setSize(this.#size()));
    this.#resize.observe(this.canvas);
  }

  #size() {
    return { width: Math.max(this.minWidth, this.canvas.clientWidth || 2 * this.minWidth), height: this.height };
  }

  /**
   * Draws `data` (uPlot's [xs, ...ys]) with the uPlot options `options()` (size aside). The plot
   * is made again when `shape` (what its series are) changed since the last draw, else only its
   * data change. Nothing to draw without a point.
   */
  async draw(data, options, shape = '') {
    const token = ++this.#token;
    if (data[0].length === 0) {
      this.placeholder.textContent = this.emptyText;
      this.placeholder.hidden = false;
      this.#destroyPlot();
      return;
    }
    if (this.#plot && shape === this.#shape) {
      this.placeholder.hidden = true;
      this.#plot.setData(data);
      return;
    }
    let uPlot;
    try {
      uPlot = await loadUplot();
    } catch (err) {
      this.placeholder.hidden = false;
      this.placeholder.textContent = `The chart cannot be drawn: ${err.message}`;
      return;
    }
    if (token !== this.#token || !this.#resize) return; // a later draw, or destroyed meanwhile
    this.placeholder.hidden = true;
    this.#destroyPlot();
    this.#shape = shape;
    this.#plot = new uPlot({ ...this.#size(), ...options() }, data, this.canvas);
    this.canvas.quelmoPlot = this.#plot;
    this.canvas.dataset.ready = 'true';
  }

  #destroyPlot() {
    this.#plot?.destroy();
    this.#plot = null;
    this.#shape = '';
    this.canvas.quelmoPlot = null;
    delete this.canvas.dataset.ready;
  }

  destroy() {
    this.#token += 1;
    this.#destroyPlot();
    this.#resize?.disconnect();
    this.#resize = null;
  }
}

function lineSeries(label, index, format, extra = {}) {
  return { label, stroke: PALETTE[index % PALETTE.length], width: 2, value: (u, v) => format(v), ...extra };
}

/** A switch's CPU (5-minute load) and memory use over time, in percent. */
export function cpuMemoryOptions() {
  return {
    scales: { y: { range: [0, 100] } },
    series: [{}, lineSeries('CPU (5 min)', 0, (v) => formatPercent(v, 0)), lineSeries('Memory', 1, (v) => formatPercent(v))],
    axes: [themedAxis(''), themedAxis('%', { size: 50 })],
  };
}

/** An interface's traffic in and out over time, in bits per second. */
export function trafficOptions() {
  return {
    scales: { y: { range: (u, min, max) => [0, max > 0 ? max * 1.1 : 1000] } },
    series: [{}, lineSeries('In', 2, formatBitRate), lineSeries('Out', 0, formatBitRate)],
    axes: [themedAxis(''), themedAxis('', { size: 90, values: (u, ticks) => ticks.map(formatBitRate) })],
  };
}

/** Round trips by probe number, one line per name of `labels` (the hops of a ping plot). */
export function latencyOptions(labels) {
  return {
    scales: { x: { time: false } },
    series: [{ label: 'Probe' }, ...labels.map((label, i) => lineSeries(label, i, formatMs, { points: { size: 5 } }))],
    // Probes are whole numbers: no tick between two of them.
    axes: [{ ...themedAxis('Probe'), incrs: [1, 2, 5, 10, 20, 25, 50, 100, 200, 250, 500] }, { ...themedAxis('Round trip (ms)'), size: 60 }],
  };
}
