// Quelmo dashboard: the Settings area. Holds the alert settings (views/alert_settings.js),
// below them the link to a central Enterprise Dashboard (views/enterprise_settings.js) and,
// for administrators, the Prometheus metrics token (views/metrics_settings.js).

import { el } from '../ui.js';
import { renderAlertSettings } from './alert_settings.js';
import { renderEnterpriseSettings } from './enterprise_settings.js';
import { renderMetricsSettings } from './metrics_settings.js';

export const settingsView = {
  render: async (panel, context) => {
    panel.append(el('h1', { text: 'Settings' }));
    await renderAlertSettings(panel);
    await renderEnterpriseSettings(panel);
    if (context.isAdmin) await renderMetricsSettings(panel);
  },
};
