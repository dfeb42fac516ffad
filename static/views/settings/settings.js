// Quelmo dashboard: the Settings area (administrators only). Holds the alert settings
// (alert_settings.js), the SNMP credential profiles (snmp_profiles.js), the MAC table collection
// (mac_table_settings.js), the event receivers and timeline (event_settings.js), below them the link
// to a central Enterprise Dashboard (enterprise_settings.js), the Prometheus metrics token
// (metrics_settings.js) and the audit log (audit_log.js), each a module of this folder.

import { el } from '../../ui.js';
import { renderAlertSettings } from './alert_settings.js';
import { renderAuditLog } from './audit_log.js';
import { renderEnterpriseSettings } from './enterprise_settings.js';
import { renderEventSettings } from './event_settings.js';
import { renderMacTableSettings } from './mac_table_settings.js';
import { renderMetricsSettings } from './metrics_settings.js';
import { renderSnmpProfiles } from './snmp_profiles.js';

export const settingsView = {
  render: async (panel) => {
    panel.append(el('h1', { text: 'Settings' }));
    await renderAlertSettings(panel);
    await renderSnmpProfiles(panel);
    await renderMacTableSettings(panel);
    await renderEventSettings(panel);
    await renderEnterpriseSettings(panel);
    await renderMetricsSettings(panel);
    await renderAuditLog(panel);
  },
};
