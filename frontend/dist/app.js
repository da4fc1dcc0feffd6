// The page of the Varnholt desktop application. It talks to the program only through
// window.varnholt.api (each call a promise) and receives log lines and progress events
// through window.__onLog and window.__onProgress.
'use strict';

const api = window.varnholt ? window.varnholt.api : null;
const $ = (id) => document.getElementById(id);

const TASKS = {
  'init-db': { title: 'Creating the backup file', button: 'init-db' },
  sync: { title: 'Downloading notes', button: 'run-sync' },
  export: { title: 'Exporting', button: 'run-export' },
};
const EXPORT_FLAGS = ['single_notes', 'include_trash', 'no_export_date', 'add_guid', 'add_metadata', 'overwrite',
  'only_modified', 'separate_attachments', 'export_md', 'export_html'];
const BAR_PATTERN = /\[#+\s*\]\s*\d+\s*\/\s*\d+/;
const MAX_LOG_LINES = 4000;
// The last progress event of each task, shown again when the task's state changes.
const lastProgress = {};

// --- status line -----------------------------------------------------------------------

function showStatus(text, isError = false) {
  const status = $('status');
  status.textContent = text;
  status.classList.toggle('bad', isError);
}

// --- log view ----------------------------------------------------------------------------

function lineKind(line) {
  if (line.startsWith('--- ')) return 'marker';
  if (/^(ERROR|CRITICAL)\b/.test(line)) return 'error';
  if (line.startsWith('WARNING')) return 'warning';
  if (BAR_PATTERN.test(line)) return 'progress';
  return '';
}

function appendLog(line) {
  const log = $('log');
  const following = log.scrollTop + log.clientHeight >= log.scrollHeight - 24;
  const kind = lineKind(line);
  const last = log.lastElementChild;
  // A redrawn progress bar replaces its previous drawing instead of filling the log.
  if (kind === 'progress' && last && last.classList.contains('progress')) {
    last.textContent = line;
  } else {
    const element = document.createElement('div');
    element.className = kind ? `line ${kind}` : 'line';
    element.textContent = line;
    log.appendChild(element);
    while (log.childElementCount > MAX_LOG_LINES) log.firstElementChild.remove();
  }
  if (following) log.scrollTop = log.scrollHeight;
}

// --- tasks -------------------------------------------------------------------------------

function taskElement(name) {
  return document.querySelector(`.task[data-task="${name}"]`);
}

function renderTask(name, state, message) {
  const element = taskElement(name);
  if (!element) return;
  element.hidden = false;
  element.dataset.state = state;
  element.replaceChildren();
  const head = document.createElement('div');
  head.className = 'task-head';
  const title = document.createElement('span');
  title.textContent = TASKS[name].title;
  const stateText = document.createElement('span');
  stateText.className = 'task-state';
  stateText.textContent = { running: 'Running…', completed: 'Completed', failed: 'Failed' }[state];
  head.append(title, stateText);
  element.append(head);

  const progressRow = document.createElement('div');
  progressRow.className = 'task-progress';
  const bar = document.createElement('progress');
  bar.max = 1;
  bar.setAttribute('aria-label', `${TASKS[name].title}: progress`);
  if (state === 'completed') bar.value = 1;
  const count = document.createElement('span');
  count.className = 'task-count';
  if (state === 'running') delete lastProgress[name];
  const progress = lastProgress[name];
  if (progress) {
    count.textContent = `${progress.current} / ${progress.total}`;
    if (state !== 'completed') bar.value = progress.percent;
  }
  progressRow.append(bar, count);
  element.append(progressRow);

  if (message) {
    const text = document.createElement('p');
    text.className = 'task-message';
    text.textContent = message;
    element.append(text);
  }
  $(TASKS[name].button).disabled = state === 'running';
}

// Events of a pump cycle arrive after its lines, so the last ones may follow the line that
// ended the task; they still update the count.
function updateProgress(event) {
  const element = taskElement(event.task);
  if (!element || element.hidden) return;
  const percent = Math.max(0, Math.min(1, Number(event.percent) || 0));
  lastProgress[event.task] = { current: event.current, total: event.total, percent };
  if (element.dataset.state !== 'completed') element.querySelector('progress').value = percent;
  element.querySelector('.task-count').textContent = `${event.current} / ${event.total}`;
}

// The task lines of the program: started, completed, or a CRITICAL line with the reason.
function followTaskLine(line) {
  let match = /^--- (.+) (started|completed) ---$/.exec(line);
  if (match && TASKS[match[1]]) {
    const [, name, what] = match;
    renderTask(name, what === 'started' ? 'running' : 'completed');
    if (what === 'completed') taskEnded(name, true);
    return;
  }
  match = /^CRITICAL \[([^\]]+)\]: ([\s\S]*)$/.exec(line);
  if (match && TASKS[match[1]]) {
    renderTask(match[1], 'failed', match[2]);
    taskEnded(match[1], false);
  }
}

function taskEnded(name, succeeded) {
  showStatus(`${TASKS[name].title}: ${succeeded ? 'done' : 'failed'}.`, !succeeded);
  if (name === 'init-db' || name === 'sync') refreshStats();
  loadProgramSettings();
}

// Hooks the program calls.
window.__onLog = (line) => {
  appendLog(String(line));
  followTaskLine(String(line));
  followSchedulerLine(String(line));
};
window.__onProgress = (event) => updateProgress(event);

// --- settings ----------------------------------------------------------------------------

function settingInputs() {
  return Array.from(document.querySelectorAll('[data-setting]'));
}

function readInput(input) {
  if (input.type === 'checkbox') return input.checked;
  if (input.type === 'number') {
    const number = parseInt(input.value, 10);
    return Number.isNaN(number) ? undefined : number;
  }
  return input.value;
}

function writeInput(input, value) {
  if (value === undefined || value === null) return;
  if (input.type === 'checkbox') input.checked = Boolean(value);
  else input.value = String(value);
}

// {backend, database, use_system_ssl_ca, ..., sync_options: {...}, export: {...}}
function collectSettings() {
  const settings = {};
  for (const input of settingInputs()) {
    const value = readInput(input);
    if (value === undefined) continue;
    const [group, key] = input.dataset.setting.split('.');
    if (key) {
      settings[group] = settings[group] || {};
      settings[group][key] = value;
    } else {
      settings[group] = value;
    }
  }
  return settings;
}

function applySettings(config) {
  for (const input of settingInputs()) {
    const [group, key] = input.dataset.setting.split('.');
    const value = key ? (config[group] || {})[key] : config[group];
    writeInput(input, value);
  }
  if (typeof config.outputDir === 'string' && config.outputDir) $('output-path').value = config.outputDir;
  savedOutputDir = typeof config.outputDir === 'string' ? config.outputDir : '';
  showLoginMode();
  showExportSummary();
}

let saveTimer = null;
function scheduleSave() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    call('save_user_config', collectSettings()).catch(() => {});
  }, 400);
}

// Asked by the window as it closes: the settings whose save is still pending, which the
// window then saves itself, or null.
window.takePendingSettings = () => {
  if (!saveTimer) return null;
  clearTimeout(saveTimer);
  saveTimer = null;
  return collectSettings();
};

// A task may have saved what the program itself keeps: the export folder and the
// certificate store that worked. Edits of the person that are not saved yet win.
async function loadProgramSettings() {
  try {
    const config = (await api.get_user_config()).config || {};
    savedOutputDir = typeof config.outputDir === 'string' ? config.outputDir : '';
    showExportSummary();
    if (saveTimer) return;
    if (typeof config.use_system_ssl_ca === 'boolean') $('use_system_ssl_ca').checked = config.use_system_ssl_ca;
    if (typeof config.outputDir === 'string' && config.outputDir) $('output-path').value = config.outputDir;
  } catch (error) {
    // the settings on the page stay as they are
  }
}

async function loadConfig() {
  try {
    const result = await api.get_user_config();
    applySettings(result.config || {});
  } catch (error) {
    showStatus(`Settings could not be read: ${error.message}`, true);
  }
}

// --- automatic download ------------------------------------------------------------------

const SCHEDULE_PRESETS = ['30m', '1h', '6h', '12h', 'daily'];
// The folder automatic exports write into: the one of the last export started here.
let savedOutputDir = '';
// The form shows the saved schedule once; later status reads keep the person's edits.
let scheduleFormLoaded = false;

// A time of the program in the person's locale; the text itself when it cannot be read.
function readableTime(iso) {
  const date = new Date(String(iso).replace(/(\.\d{3})\d+/, '$1'));
  if (Number.isNaN(date.getTime())) return String(iso);
  return date.toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
}

function timeElement(iso) {
  const element = document.createElement('time');
  element.dateTime = String(iso);
  element.textContent = readableTime(iso);
  return element;
}

function outcomeElement(text, good) {
  const element = document.createElement('span');
  element.className = `outcome ${good ? 'good' : 'bad'}`;
  element.textContent = text || '';
  return element;
}

function showScheduleMessage(text, isError = false) {
  const message = $('scheduler-message');
  message.textContent = text;
  message.classList.toggle('bad', isError);
}

function showCronField() {
  const custom = $('scheduler-interval').value === 'custom';
  $('scheduler-cron-field').hidden = !custom;
  $('scheduler-cron-hint').hidden = !custom;
}

// What an automatic export writes: the export settings of step 4 and the saved folder.
function showExportSummary() {
  const summary = $('scheduler-export-summary');
  summary.hidden = !$('scheduler-auto-export').checked;
  if (summary.hidden) return;
  const settings = collectSettings().export || {};
  const extras = [];
  if (settings.export_md) extras.push('Markdown pages');
  if (settings.export_html) extras.push('HTML pages');
  if (settings.separate_attachments) extras.push('attachment files');
  const notebooks = splitNames(settings.notebooks_filter || '');
  const tags = splitNames(settings.tags_filter || '');
  const what = `ENEX files${extras.length ? ` and ${extras.join(', ')}` : ''}`;
  const which = notebooks.length ? `of the notebooks ${notebooks.join(', ')}` : 'of all notebooks';
  const tagged = tags.length ? `, only notes tagged ${tags.join(', ')}` : '';
  const folder = savedOutputDir || 'the folder "output" in the Varnholt folder';
  summary.textContent = `Writes ${what} ${which}${tagged} into ${folder}. ` +
    'It uses the settings of step 4 and the folder of the last export.';
}

function applyScheduleForm(status) {
  const interval = String(status.interval || '6h').trim();
  if (SCHEDULE_PRESETS.includes(interval.toLowerCase())) {
    $('scheduler-interval').value = interval.toLowerCase();
  } else {
    $('scheduler-interval').value = 'custom';
    $('scheduler-cron').value = interval;
  }
  $('scheduler-run-on-startup').checked = Boolean(status.run_on_startup);
  $('scheduler-auto-export').checked = Boolean(status.auto_export);
  showCronField();
  showExportSummary();
}

function renderSchedule(status) {
  const on = Boolean(status.enabled);
  $('scheduler-badge').textContent = on ? 'On' : 'Off';
  $('scheduler-badge').dataset.on = String(on);
  $('scheduler-enable').textContent = on ? 'Save schedule' : 'Turn on';
  $('scheduler-disable').hidden = !on;

  const next = $('scheduler-next');
  if (on && status.next_run_time) next.replaceChildren(timeElement(status.next_run_time));
  else next.textContent = on ? 'Not planned' : 'Off';

  const last = $('scheduler-last');
  if (status.last_sync_time) {
    last.replaceChildren(timeElement(status.last_sync_time),
      outcomeElement(status.last_sync_message, status.last_sync_success === true));
  } else {
    last.textContent = 'None yet';
  }

  $('scheduler-missed-row').hidden = !status.last_missed_time;
  if (status.last_missed_time) {
    $('scheduler-missed').replaceChildren(timeElement(status.last_missed_time),
      outcomeElement(status.last_missed_message, false));
  }
}

async function refreshSchedule() {
  if (!api) return;
  try {
    const status = await api.get_scheduler_status();
    if (!status.ok) throw new Error(status.error);
    if (!scheduleFormLoaded) {
      applyScheduleForm(status);
      scheduleFormLoaded = true;
    }
    renderSchedule(status);
  } catch (error) {
    showScheduleMessage(`The schedule cannot be read: ${error.message}`, true);
  }
}

function selectedInterval() {
  const preset = $('scheduler-interval').value;
  return preset === 'custom' ? $('scheduler-cron').value.trim() : preset;
}

async function enableSchedule(button) {
  const interval = selectedInterval();
  if (!interval) {
    $('scheduler-cron').focus();
    showScheduleMessage('Enter a crontab expression, for example 0 */6 * * *.', true);
    return;
  }
  button.disabled = true;
  showScheduleMessage('');
  try {
    const result = await call('enable_scheduler', {
      ...databaseOptions(),
      interval,
      run_on_startup: $('scheduler-run-on-startup').checked,
      auto_export: $('scheduler-auto-export').checked,
    });
    if (!result.ok) {
      showScheduleMessage(`The schedule was not saved: ${result.error}`, true);
    } else if (!$('scheduler-message').classList.contains('bad')) {
      // A warning about the schedule may have arrived first; it stays.
      showScheduleMessage('Schedule saved.');
    }
  } catch (error) {
    // already shown
  } finally {
    button.disabled = false;
    refreshSchedule();
  }
}

async function disableSchedule(button) {
  button.disabled = true;
  try {
    const result = await call('disable_scheduler');
    showScheduleMessage(result.ok ? 'Automatic downloads are off.' : `Not turned off: ${result.error}`, !result.ok);
  } catch (error) {
    // already shown
  } finally {
    button.disabled = false;
    refreshSchedule();
  }
}

async function runScheduledSyncNow() {
  try {
    const result = await call('run_sync_now', databaseOptions());
    if (result.ok) showScheduleMessage('A download is queued; its result appears below.');
    else showScheduleMessage(`No download was started: ${result.error}`, true);
  } catch (error) {
    // already shown
  }
}

// The scheduler's own lines: a run starting, its outcome, a missed run and a schedule it
// cannot read.
function followSchedulerLine(line) {
  if (/^INFO: Starting (automatic|manual) sync\.\.\.$/.test(line)) {
    showScheduleMessage('Downloading…');
    return;
  }
  const invalid = /^WARNING: Invalid interval '(.*)', defaulting to 6h$/.exec(line);
  if (invalid) {
    showScheduleMessage(`"${invalid[1]}" is no schedule Varnholt can read; it downloads every 6 hours instead.`, true);
    return;
  }
  if (/^WARNING: Scheduled sync at .* was missed and skipped$/.test(line)) {
    refreshSchedule();
    return;
  }
  if (line.startsWith('[Scheduler] ')) {
    showScheduleMessage('');
    refreshSchedule();
    refreshStats();
  }
}

// --- calls -------------------------------------------------------------------------------

async function call(operation, ...args) {
  if (!api) throw new Error('This page works only inside the Varnholt application.');
  try {
    return await api[operation](...args);
  } catch (error) {
    appendLog(`ERROR: ${error.message}`);
    showStatus(error.message, true);
    throw error;
  }
}

function databaseOptions() {
  return { database: $('database-path').value.trim() || 'varnholt.db' };
}

function connectionOptions() {
  const settings = collectSettings();
  const options = { ...databaseOptions(), backend: settings.backend, use_system_ssl_ca: settings.use_system_ssl_ca };
  for (const key of ['network_retry_count', 'oauth_port', 'oauth_host']) {
    if (settings[key] !== undefined && settings[key] !== '') options[key] = settings[key];
  }
  const apiData = $('api_data').value.trim();
  if (apiData) options.api_data = apiData;
  return options;
}

function loginOptions() {
  const options = connectionOptions();
  if (isPasswordLogin()) {
    options.user = $('user').value.trim();
    options.password = $('password').value;
  }
  return options;
}

function splitNames(text) {
  return text.split(',').map((name) => name.trim()).filter((name) => name);
}

async function authorize(button) {
  if (!numbersAreValid()) return;
  button.disabled = true;
  showStatus(isPasswordLogin() ? 'Signing in…' : 'Waiting for you to sign in in the browser…');
  try {
    const result = await call('authorize', loginOptions());
    if (result && result.warning) {
      showStatus(result.warning, true);
    } else {
      showStatus('Signed in.');
    }
  } catch (error) {
    // already shown
  } finally {
    button.disabled = false;
  }
}

async function refreshStats() {
  const message = $('stats-message');
  try {
    const stats = await api.get_stats(databaseOptions());
    $('stat-notebooks').textContent = stats.notebooks_count;
    $('stat-notes').textContent = stats.notes_count;
    $('stat-trash').textContent = stats.trash_count;
    message.textContent = '';
  } catch (error) {
    for (const id of ['stat-notebooks', 'stat-notes', 'stat-trash']) $(id).textContent = '–';
    message.textContent = error.message === 'Database file does not exist.'
      ? 'There is no backup file yet: sign in, then create it.'
      : `The backup file cannot be read: ${error.message}`;
  }
}

// The number fields must hold values in their ranges before anything is started.
function numbersAreValid() {
  for (const input of document.querySelectorAll('input[type="number"]')) {
    if (input.checkValidity() && input.value !== '') continue;
    const label = document.querySelector(`label[for="${input.id}"]`).textContent;
    const details = input.closest('details');
    if (details) details.open = true;
    input.focus();
    showStatus(`"${label}" must be a whole number from ${input.min} to ${input.max}.`, true);
    return false;
  }
  return true;
}

function startTask(operation, options) {
  if (!numbersAreValid()) return;
  call(operation, options).catch(() => {});
}

function isPasswordLogin() {
  return $('backend').value.startsWith('china');
}

function showLoginMode() {
  $('login-browser').hidden = isPasswordLogin();
  $('login-password').hidden = !isPasswordLogin();
}

// --- wiring --------------------------------------------------------------------------------

function wire() {
  for (const input of settingInputs()) {
    input.addEventListener('input', scheduleSave);
    input.addEventListener('change', scheduleSave);
  }
  $('backend').addEventListener('change', showLoginMode);
  $('database-path').addEventListener('change', refreshStats);

  $('authorize-browser').addEventListener('click', (event) => authorize(event.currentTarget));
  $('authorize-password').addEventListener('click', (event) => authorize(event.currentTarget));

  $('init-db').addEventListener('click', () => {
    const options = { ...loginOptions(), force: $('force').checked };
    const token = $('token').value.trim();
    if (token) options.token = token;
    startTask('init_db', options);
  });

  $('refresh-stats').addEventListener('click', refreshStats);

  $('run-sync').addEventListener('click', () => {
    const settings = collectSettings();
    startTask('sync', { ...connectionOptions(), ...(settings.sync_options || {}) });
  });

  $('run-export').addEventListener('click', () => {
    const settings = collectSettings().export || {};
    const options = { ...databaseOptions(), output_path: $('output-path').value.trim() || 'output' };
    for (const flag of EXPORT_FLAGS) options[flag] = Boolean(settings[flag]);
    options.notebooks = splitNames(settings.notebooks_filter || '');
    options.tags = splitNames(settings.tags_filter || '');
    startTask('export', options);
  });

  $('open-output').addEventListener('click', async () => {
    try {
      const result = await call('open_folder', $('output-path').value.trim() || 'output');
      if (!result.ok) showStatus(`The folder cannot be opened: ${result.error}`, true);
    } catch (error) {
      // already shown
    }
  });

  $('clear-log').addEventListener('click', () => $('log').replaceChildren());

  $('scheduler-interval').addEventListener('change', showCronField);
  $('scheduler-auto-export').addEventListener('change', showExportSummary);
  for (const input of settingInputs()) input.addEventListener('change', showExportSummary);
  $('scheduler-enable').addEventListener('click', (event) => enableSchedule(event.currentTarget));
  $('scheduler-disable').addEventListener('click', (event) => disableSchedule(event.currentTarget));
  $('scheduler-run-now').addEventListener('click', runScheduledSyncNow);
}

document.addEventListener('DOMContentLoaded', () => {
  wire();
  showLoginMode();
  if (!api) {
    showStatus('This page works only inside the Varnholt application.', true);
    return;
  }
  loadConfig().then(refreshStats);
  // The status changes with the scheduler's lines (see followSchedulerLine), not by polling,
  // which would fill the log with the status calls.
  refreshSchedule();
});
