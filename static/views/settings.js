// Quelmo dashboard: the Settings area. Holds the alert settings (views/alert_settings.js) and,
// below them, the link to a central Enterprise Dashboard (views/enterprise_settings.js).

import { el } from '../ui.js';
import { renderAlertSettings } from './alert_settings.js';
import { renderEnterpriseSettings } from './enterprise_settings.js';

export const settingsView = {
  render: async (panel) => {
    panel.append(el('h1', { text: 'Settings' }));
    await renderAlertSettings(panel);
    await renderEnterpriseSettings(panel);
  },
};
