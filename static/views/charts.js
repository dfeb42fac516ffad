// Quelmo dashboard: what the views that draw charts share. The charts are drawn by uPlot,
// served from /static/vendor/ (copied there from npm by the build) and loaded on first use.
// uPlot sizes and places its parts through element.style properties, which the page's
// security policy allows (it refuses <style> elements and style attributes).

import { el } from '../ui.js';

const UPLOT_SCRIPT = '/static/vendor/uPlot.iife.min.js';
const UPLOT_STYLESHEET = '/static/vendor/uPlot.min.css';

/** Line colours, readable on light and dark backgrounds. */
export const PALETTE = ['#1f77b4', '#e8710a', '#2ca02c', '#d62728', '#9467bd', '#8c564b', '#e377c2', '#17becf', '#bcbd22', '#7f7f7f'];

let uplotLoading = null;

function loadOnce(node) {
  return new Promise((resolve, reject) => {
    node.addEventListener('load', resolve, { once: true });
    node.addEventListener('error', () => reject(new Error(`Cannot load ${node.src || node.href}`)), { once: true });
    document.head.append(node);
  });
}

/** Resolves with the uPlot constructor once its script and stylesheet have loaded. */
export function loadUplot() {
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
export function themedAxis(label, extra = {}) {
  const style = getComputedStyle(document.documentElement);
  const text = style.getPropertyValue('--muted').trim() || '#5d6b7c';
  const grid = style.getPropertyValue('--border').trim() || '#d9dfe7';
  return { label, stroke: text, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 }, ...extra };
}
