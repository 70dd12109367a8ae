// View payloads for the window page tests: the host's own, printed by
// qv_view_payloads for every screen state of its catalogue in en, es and de
// (QV_VIEW_PAYLOADS_TOOL, default build/release/src/desktop/screen/
// qv_view_payloads), or, while that program is not built, a few states
// written by hand in the payload's form (`handWritten`).

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const ROOT = path.resolve(here, '../../..');
export const LANGS = ['en', 'es', 'de'];
const NATIVE = { en: 'English', es: 'Español', de: 'Deutsch' };

// { states: { name: { en, es, de } }, source } from the host's program when
// it is there, else the hand-written ones.
export function catalogueStates() {
  const tool = process.env.QV_VIEW_PAYLOADS_TOOL ||
    path.join(ROOT, 'build/release/src/desktop/screen/qv_view_payloads');
  if (fs.existsSync(tool)) {
    const out = execFileSync(tool, [], { maxBuffer: 64 << 20, encoding: 'utf8' });
    return { states: JSON.parse(out), source: tool };
  }
  const states = {};
  for (const name of Object.keys(BUILDERS)) {
    states[name] = Object.fromEntries(LANGS.map((l) => [l, handWritten(name, l)]));
  }
  return { states, source: 'hand-written fixtures' };
}

const TEXTS = {
  en: {
    subtitle: 'Remote support', status: 'Connected', statusWaiting: 'Waiting for the operator', more: 'More', less: 'Less',
    connecting: 'Connecting…', codeTitle: 'Your session code', codeBody: 'Tell this code to the person who helps you.',
    copy: 'Copy code', copied: 'Copied', pendingTitle: 'Request to connect', operator: 'Alex Doe (Helpdesk)',
    access: 'Can see your screen and control mouse and keyboard.', remaining: '58 s left',
    disclosure: 'Only allow people you trust.', approve: 'Allow', deny: 'Deny', scam: 'Nobody from a bank will ever ask for this.',
    ready: 'Allow is now available', report: 'Report this request', activeTitle: 'Alex Doe is connected',
    allowed: 'Screen, control', end: 'End session', send: 'Send file', endedTitle: 'Session ended', reconnect: 'Reconnect',
    permTitle: 'Permissions needed', screenPerm: 'Screen recording', accPerm: 'Accessibility', open: 'Open Settings',
    granted: 'Granted', notGranted: 'Not granted', relaunch: 'Relaunch', relaunchHint: 'Relaunch to apply the permission.',
    relaunchFailed: 'Could not relaunch.', update: 'A new version is ready.', download: 'Download', notNow: 'Not now',
    reattach: 'Alex Doe may reconnect without asking until 14:30.', clear: 'Clear', account: 'Account: not linked',
    link: 'Sign in and link this computer', copyLink: 'Copy sign-in link', version: 'Version 2026.11.26',
    autostart: 'Start when I sign in', question: 'Is this your account?', yes: 'Yes, it is mine', no: 'No',
    language: 'Language', cancel: 'Cancel', preTitle: 'Allow without asking?', preAction: 'Allow for this time',
    hours: 'hours', duration: 'Duration', offer: 'Allow without asking…', startTitle: 'Open the installed copy?',
    startRun: 'Open', startLine: 'An installed copy of this program was found.',
  },
  es: {
    subtitle: 'Asistencia remota', status: 'Conectado', statusWaiting: 'Esperando al operador', more: 'Más', less: 'Menos',
    connecting: 'Conectando…', codeTitle: 'Su código de sesión', codeBody: 'Diga este código a la persona que le ayuda.',
    copy: 'Copiar código', copied: 'Copiado', pendingTitle: 'Solicitud de conexión', operator: 'Alex Doe (Soporte)',
    access: 'Puede ver su pantalla y controlar el ratón y el teclado.', remaining: 'Quedan 58 s',
    disclosure: 'Permita solo a personas de confianza.', approve: 'Permitir', deny: 'Rechazar',
    scam: 'Nadie de un banco le pedirá esto nunca.', ready: 'Ya puede permitir', report: 'Denunciar esta solicitud',
    activeTitle: 'Alex Doe está conectado', allowed: 'Pantalla, control', end: 'Terminar sesión', send: 'Enviar archivo',
    endedTitle: 'Sesión terminada', reconnect: 'Reconectar', permTitle: 'Se necesitan permisos',
    screenPerm: 'Grabación de pantalla', accPerm: 'Accesibilidad', open: 'Abrir Ajustes', granted: 'Concedido',
    notGranted: 'No concedido', relaunch: 'Reiniciar', relaunchHint: 'Reinicie para aplicar el permiso.',
    relaunchFailed: 'No se pudo reiniciar.', update: 'Hay una versión nueva.', download: 'Descargar', notNow: 'Ahora no',
    reattach: 'Alex Doe puede volver a conectarse sin preguntar hasta las 14:30.', clear: 'Borrar',
    account: 'Cuenta: no vinculada', link: 'Iniciar sesión y vincular este equipo', copyLink: 'Copiar enlace',
    version: 'Versión 2026.11.26', autostart: 'Iniciar al iniciar sesión', question: '¿Es esta su cuenta?',
    yes: 'Sí, es mía', no: 'No', language: 'Idioma', cancel: 'Cancelar', preTitle: '¿Permitir sin preguntar?',
    preAction: 'Permitir durante este tiempo', hours: 'horas', duration: 'Duración', offer: 'Permitir sin preguntar…',
    startTitle: '¿Abrir la copia instalada?', startRun: 'Abrir', startLine: 'Se encontró una copia instalada.',
  },
  de: {
    subtitle: 'Fernwartung', status: 'Verbunden', statusWaiting: 'Warten auf den Operator', more: 'Mehr', less: 'Weniger',
    connecting: 'Verbinde…', codeTitle: 'Ihr Sitzungscode', codeBody: 'Nennen Sie diesen Code der Person, die Ihnen hilft.',
    copy: 'Code kopieren', copied: 'Kopiert', pendingTitle: 'Verbindungsanfrage', operator: 'Alex Doe (Helpdesk)',
    access: 'Kann Ihren Bildschirm sehen und Maus und Tastatur steuern.', remaining: 'Noch 58 s',
    disclosure: 'Erlauben Sie nur Personen, denen Sie vertrauen.', approve: 'Erlauben', deny: 'Ablehnen',
    scam: 'Niemand von einer Bank wird Sie je darum bitten.', ready: 'Erlauben ist jetzt möglich',
    report: 'Diese Anfrage melden', activeTitle: 'Alex Doe ist verbunden', allowed: 'Bildschirm, Steuerung',
    end: 'Sitzung beenden', send: 'Datei senden', endedTitle: 'Sitzung beendet', reconnect: 'Neu verbinden',
    permTitle: 'Berechtigungen nötig', screenPerm: 'Bildschirmaufnahme', accPerm: 'Bedienungshilfen',
    open: 'Einstellungen öffnen', granted: 'Erteilt', notGranted: 'Nicht erteilt', relaunch: 'Neu starten',
    relaunchHint: 'Starten Sie neu, damit die Berechtigung wirkt.', relaunchFailed: 'Neustart fehlgeschlagen.',
    update: 'Eine neue Version ist bereit.', download: 'Herunterladen', notNow: 'Nicht jetzt',
    reattach: 'Alex Doe darf sich bis 14:30 ohne Nachfrage erneut verbinden.', clear: 'Löschen',
    account: 'Konto: nicht verknüpft', link: 'Anmelden und diesen Computer verknüpfen', copyLink: 'Anmeldelink kopieren',
    version: 'Version 2026.11.26', autostart: 'Beim Anmelden starten', question: 'Ist das Ihr Konto?',
    yes: 'Ja, es ist meins', no: 'Nein', language: 'Sprache', cancel: 'Abbrechen', preTitle: 'Ohne Nachfrage erlauben?',
    preAction: 'Für diese Zeit erlauben', hours: 'Stunden', duration: 'Dauer', offer: 'Ohne Nachfrage erlauben…',
    startTitle: 'Installierte Kopie öffnen?', startRun: 'Öffnen', startLine: 'Eine installierte Kopie wurde gefunden.',
  },
};

const CARDS = ['connecting', 'code', 'pending', 'active', 'recovery', 'ended', 'error'];

// The payload frame every state shares; `screen`, `view` fields and the rest
// come from the state.
function base(lang, t, { card = 1, view = {}, screen, consent, details = false }) {
  const payload = {
    view: { card, statusText: t.status, title: '', permissions: { show: false, pending: false, showRelaunch: false }, ...view },
    chrome: { detailsExpanded: details, toggleLabel: details ? t.less : t.more, versionLine: t.version },
    card: CARDS[card] ?? 'unknown',
    preApproval: {
      title: t.preTitle, text: t.access, access: t.access, keepAwake: t.reattach, cancelHint: t.disclosure,
      durationLabel: t.duration, action: t.preAction, durations: [2, 4, 8],
      durationLabels: [2, 4, 8].map((n) => `${n} ${t.hours}`), defaultHours: 2,
    },
    copied: false,
    platform: 'darwin',
    installSupported: false,
    labels: {
      subtitle: t.subtitle, copyCode: t.copy, copyCodeAccessible: t.copy, copiedCode: t.copied, reconnect: t.reconnect,
      cancel: t.cancel, sendFile: t.send, openFolder: t.send, clearReattach: t.clear, preApprovalCancel: t.cancel,
      upgrade: t.download, notNow: t.notNow, diagnosticsLine: t.version, relaunchFailed: t.relaunchFailed,
      granted: t.granted, notGranted: t.notGranted, language: t.language,
    },
    language: lang,
    languages: LANGS.map((code) => ({ code, nativeName: NATIVE[code] })),
    account: { visible: true, line: t.account, action: 'enroll', actionLabel: t.link, actionEnabled: true, note: '' },
    screen,
  };
  if (consent) payload.consent = consent;
  return payload;
}

function footer(t, details = false) {
  return [
    { id: 'footer.status', kind: 'text', style: 'quiet', text: t.status, row: 'footer' },
    { id: 'footer.more', kind: 'link', text: details ? t.less : t.more, action: 'toggle_details', row: 'footer', end: true },
  ];
}

function accountBlock(t) {
  return {
    id: 'account', kind: 'row', elements: [
      { id: 'account.line', kind: 'text', style: 'small', text: t.account, row: 'account.line' },
      { id: 'account.action', kind: 'split', text: t.link, action: 'enroll_open', row: 'account.line', end: true,
        menu: [{ text: t.copyLink, action: 'copy_link' }] },
    ],
  };
}

function codeBlock(t, copied = false) {
  return {
    id: 'code', kind: 'card', elements: [
      { id: 'code.title', kind: 'text', style: 'title', text: t.codeTitle },
      { id: 'code.body', kind: 'text', style: 'body', text: t.codeBody },
      { id: 'code.value', kind: 'code', style: 'code', text: '482 193 775', row: 'code' },
      { id: 'code.copy', kind: 'icon', text: copied ? t.copied : t.copy, action: 'copy_code', checked: copied, row: 'code' },
      { id: 'code.option', kind: 'link', text: t.offer, action: 'arm_preapproval' },
    ],
  };
}

function consentFor(t, id = 'req-1') {
  return {
    requestId: id, operator: t.operator, accessText: t.access, remainingText: t.remaining, disclosure: t.disclosure,
    approveLabel: t.approve, denyLabel: t.deny, permissions: ['screen', 'control'], identityLines: ['alex@example.com'],
    scamWarning: t.scam, approveEnabled: true, approveReadyText: t.ready, reportLabel: t.report,
  };
}

const BUILDERS = {
  connecting: (l, t) => base(l, t, {
    card: 0,
    screen: { header: 'full', subtitle: t.subtitle, windowTitle: 'Quorvane', close: 'quit', middle: [accountBlock(t)],
      top: [{ id: 'connecting', kind: 'card', elements: [{ id: 'connecting.title', kind: 'text', style: 'title', text: t.connecting }] }],
      footer: footer(t) },
  }),
  code: (l, t) => base(l, t, {
    card: 1,
    screen: { header: 'full', subtitle: t.subtitle, windowTitle: 'Quorvane', close: 'quit', top: [codeBlock(t)],
      middle: [accountBlock(t)], footer: footer(t) },
  }),
  consent: (l, t) => base(l, t, {
    card: 2, view: { title: t.pendingTitle }, consent: consentFor(t),
    screen: { header: 'compact', windowTitle: 'Quorvane', close: 'quit', top: [{ id: 'consent', kind: 'consent' }],
      middle: [], footer: footer(t) },
  }),
  active: (l, t) => base(l, t, {
    card: 3,
    screen: { header: 'compact', windowTitle: 'Quorvane', close: 'quit', middle: [],
      top: [{ id: 'session', kind: 'card', elements: [
        { id: 'session.title', kind: 'text', style: 'title', text: t.activeTitle },
        { id: 'session.operator', kind: 'text', style: 'operator', text: t.operator, dot: true },
        { id: 'session.allowed', kind: 'text', style: 'small', text: t.allowed },
        { id: 'session.send', kind: 'button', text: t.send, action: 'send_file', row: 'session.actions' },
        { id: 'session.end', kind: 'button', text: t.end, action: 'end_session', emphasis: 'danger', row: 'session.actions', end: true },
      ] }],
      footer: footer(t) },
  }),
  ended_reattach: (l, t) => base(l, t, {
    card: 5, view: { showReattach: true, reattachText: t.reattach },
    screen: { header: 'full', subtitle: t.subtitle, windowTitle: 'Quorvane', close: 'quit',
      top: [{ id: 'ended', kind: 'card', elements: [
        { id: 'ended.title', kind: 'text', style: 'title', text: t.endedTitle },
        { id: 'ended.reconnect', kind: 'button', text: t.reconnect, action: 'reconnect', emphasis: 'filled' },
      ] }],
      middle: [{ id: 'notices', kind: 'notices', elements: [
        { id: 'notice.reattach', kind: 'text', style: 'small', text: t.reattach, box: 'amber', row: 'notice.reattach' },
        { id: 'notice.reattachClear', kind: 'link', text: t.clear, action: 'clear_reattach', box: 'amber', row: 'notice.reattach', end: true },
      ] }],
      footer: footer(t) },
  }),
  permissions: (l, t) => base(l, t, {
    card: 1,
    view: { permissions: { show: true, pending: false, title: t.permTitle, showRelaunch: true, relaunchHint: t.relaunchHint,
      relaunchLabel: t.relaunch, rows: [
        { key: 'screen', label: t.screenPerm, granted: false, showAction: true, actionLabel: t.open },
        { key: 'accessibility', label: t.accPerm, granted: true, showAction: false },
      ] } },
    screen: { header: 'full', subtitle: t.subtitle, windowTitle: 'Quorvane', close: 'quit',
      top: [{ id: 'permissions', kind: 'permissions' }], middle: [], footer: footer(t) },
  }),
  update_details: (l, t) => base(l, t, {
    card: 1, details: true,
    screen: { header: 'compact', windowTitle: 'Quorvane', close: 'quit',
      top: [{ id: 'update', kind: 'banner', elements: [
        { id: 'update.text', kind: 'text', style: 'line', text: t.update },
        { id: 'update.action', kind: 'button', text: t.download, action: 'upgrade', emphasis: 'brand', row: 'update.actions', end: true },
        { id: 'update.dismiss', kind: 'button', text: t.notNow, action: 'dismiss_update', row: 'update.actions', end: true },
      ] }, codeBlock(t, true)],
      middle: [accountBlock(t), { id: 'more', kind: 'card', elements: [
        { id: 'more.version', kind: 'text', style: 'quiet', text: t.version },
        { id: 'more.autostart', kind: 'check', text: t.autostart, action: 'set_autostart', checked: true },
      ] }],
      footer: footer(t, true) },
  }),
  account_question: (l, t) => base(l, t, {
    card: 1,
    screen: { header: 'full', subtitle: t.subtitle, windowTitle: 'Quorvane', close: 'quit', top: [codeBlock(t)],
      middle: [{ id: 'account', kind: 'row', elements: [
        { id: 'account.question', kind: 'text', style: 'lineBold', text: t.question },
        { id: 'account.email', kind: 'text', style: 'email', text: 'owner@example.com' },
        { id: 'account.yes', kind: 'button', text: t.yes, action: 'account_yes', emphasis: 'filled', row: 'account.question' },
        { id: 'account.no', kind: 'button', text: t.no, action: 'account_no', row: 'account.question' },
      ] }],
      footer: footer(t) },
  }),
  start_question: (l, t) => base(l, t, {
    card: 0,
    screen: { header: 'full', subtitle: t.subtitle, windowTitle: 'Quorvane', close: 'quit', middle: [],
      top: [{ id: 'start', kind: 'card', elements: [
        { id: 'start.title', kind: 'text', style: 'title', text: t.startTitle },
        { id: 'start.line', kind: 'text', style: 'body', text: t.startLine },
        { id: 'start.action', kind: 'button', text: t.startRun, action: 'start_run', emphasis: 'filled', row: 'start.actions' },
        { id: 'start.notNow', kind: 'button', text: t.notNow, action: 'start_not_now', row: 'start.actions' },
      ] }],
      footer: [{ id: 'footer.status', kind: 'text', style: 'quiet', text: t.version, row: 'footer' }] },
  }),
};

// One hand-written state in one language.
export function handWritten(name, lang = 'en') {
  return BUILDERS[name](lang, TEXTS[lang]);
}

export const HAND_WRITTEN_STATES = Object.keys(BUILDERS);
