// The page of the Varnholt desktop application. It talks to the program only through
// window.varnholt.api: every call answers {ok: true, ...} or {ok: false, error, action}.
// The state of the tasks follows their events (window.__onTask, window.__onProgress);
// log lines (window.__onLog) are only shown.
'use strict';

const api = window.varnholt ? window.varnholt.api : null;
const $ = (id) => document.getElementById(id);

const TASKS = {
  'sign-in': { title: 'Signing in', buttons: ['authorize-browser', 'authorize-password'] },
  'init-db': { title: 'Creating the backup file', buttons: ['init-db'] },
  sync: { title: 'Downloading notes', buttons: ['run-sync'] },
  export: { title: 'Exporting', buttons: ['run-export'] },
  history: { title: 'Changing the history setting', buttons: ['history-enabled'] },
  'scheduled-sync': { title: 'Automatic download', buttons: [] },
};
const STATE_TEXT = {
  queued: 'Waiting…', running: 'Running…', completed: 'Completed', failed: 'Failed', cancelled: 'Cancelled',
};
const EXPORT_FLAGS = ['single_notes', 'include_trash', 'no_export_date', 'add_guid', 'add_metadata',
  'separate_attachments', 'export_md', 'export_html', 'markdown_front_matter', 'include_deleted'];
const BAR_PATTERN = /\[#+\s*\]\s*\d+\s*\/\s*\d+/;
const MAX_LOG_LINES = 4000;
const SIGN_IN_ACTION = 'sign_in';
// The newest task of each name: {id, state, waitingFor, message, action, progress, cancelling}.
const tasks = {};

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

function isActive(task) {
  return Boolean(task) && (task.state === 'queued' || task.state === 'running');
}

function activeTasks() {
  return Object.entries(tasks).filter(([, task]) => isActive(task)).map(([name, task]) => ({ name, ...task }));
}

function stateText(task) {
  if (task.cancelling && isActive(task)) return 'Cancelling…';
  if (task.state === 'queued' && task.waitingFor) {
    const other = TASKS[task.waitingFor] ? TASKS[task.waitingFor].title : task.waitingFor;
    return `Waiting: ${other} uses this backup file`;
  }
  return STATE_TEXT[task.state];
}

function progressRow(name, task) {
  const row = document.createElement('div');
  row.className = 'task-progress';
  const bar = document.createElement('progress');
  bar.max = 1;
  bar.setAttribute('aria-label', `${TASKS[name].title}: progress`);
  // Only a running task without a count yet shows the moving bar; an ended one stands still.
  if (task.state === 'completed') bar.value = 1;
  else if (task.progress) bar.value = task.progress.percent;
  else if (task.state !== 'running') bar.value = 0;
  const count = document.createElement('span');
  count.className = 'task-count';
  if (task.progress) count.textContent = `${task.progress.current} / ${task.progress.total}`;
  row.append(bar, count);
  return row;
}

function button(text, onClick, className = '') {
  const element = document.createElement('button');
  element.type = 'button';
  element.textContent = text;
  if (className) element.className = className;
  element.addEventListener('click', onClick);
  return element;
}

function renderTask(name) {
  const element = taskElement(name);
  const task = tasks[name];
  if (!element || !task) return;
  element.hidden = false;
  element.dataset.state = task.state;
  element.dataset.taskId = String(task.id);
  element.replaceChildren();
  const head = document.createElement('div');
  head.className = 'task-head';
  const title = document.createElement('span');
  title.textContent = TASKS[name].title;
  const state = document.createElement('span');
  state.className = 'task-state';
  state.textContent = stateText(task);
  head.append(title, state);
  element.append(head, progressRow(name, task));

  if (task.message) {
    const text = document.createElement('p');
    text.className = 'task-message';
    text.textContent = task.message;
    element.append(text);
  }
  const actions = document.createElement('div');
  actions.className = 'task-actions';
  if (isActive(task) && task.id) {
    const cancel = button('Cancel', () => cancelTask(name), 'cancel');
    cancel.disabled = Boolean(task.cancelling);
    actions.append(cancel);
  }
  if (task.action === SIGN_IN_ACTION) actions.append(button('Sign in again', signInAgain, 'primary'));
  if (actions.childElementCount) element.append(actions);
  for (const id of TASKS[name].buttons) $(id).disabled = isActive(task);
}

async function cancelTask(name) {
  const task = tasks[name];
  if (!isActive(task)) return;
  task.cancelling = true;
  renderTask(name);
  const result = await call('cancel_task', task.id);
  if (result.ok && !result.cancelled) task.cancelling = false;
  renderTask(name);
}

function onTaskEvent(event) {
  const name = event.task;
  if (!TASKS[name]) return;
  if (event.event === 'queued') {
    // A new task of this name replaces the shown one, its error included.
    tasks[name] = { id: event.id, state: 'queued', waitingFor: event.waiting_for, progress: null };
    if ($('status').classList.contains('bad')) showStatus('');
  } else {
    const task = tasks[name];
    if (!task || task.id !== event.id) return;
    if (event.event === 'started') {
      task.state = 'running';
    } else if (event.event === 'finished') {
      task.state = event.status;
      task.message = event.status === 'failed' ? event.message : '';
      task.action = event.action;
      taskEnded(name, event.status);
    }
  }
  renderTask(name);
}

// Progress events may arrive after the task ended (its last bar); they still update the
// count. Only the bar and the count change: the panel's buttons stay where they are.
function onProgressEvent(event) {
  const task = tasks[event.task];
  const element = taskElement(event.task);
  if (!task || task.id !== event.id || !element) return;
  const percent = Math.max(0, Math.min(1, Number(event.percent) || 0));
  task.progress = { current: event.current, total: event.total, percent };
  const shown = progressRow(event.task, task);
  element.querySelector('.task-progress').replaceWith(shown);
}

function taskEnded(name, status) {
  const words = { completed: 'done', failed: 'failed', cancelled: 'cancelled' }[status];
  showStatus(`${TASKS[name].title}: ${words}.`, status === 'failed');
  if (status === 'completed' && name === 'sign-in') showStatus('Signed in.');
  if (name !== 'export') refreshStats();
  loadProgramSettings();
}

// Starts a task through `operation`; a refusal shows in the task's panel.
async function startTask(name, operation, options) {
  if (!numbersAreValid()) return;
  for (const id of TASKS[name].buttons) $(id).disabled = true;
  const result = await call(operation, options);
  if (result.ok) return;
  tasks[name] = { id: 0, state: 'failed', message: result.error, action: result.action, progress: null };
  renderTask(name);
}

function signInAgain() {
  const section = $('account');
  section.scrollIntoView({ block: 'start' });
  const target = isPasswordLogin() ? $('user') : $('authorize-browser');
  target.focus();
}

// Hooks the program calls.
window.__onLog = (line) => appendLog(String(line));
window.__onTask = (event) => onTaskEvent(event);
window.__onProgress = (event) => onProgressEvent(event);
window.__onSchedule = () => {
  refreshSchedule();
  refreshStats();
};

// --- closing -----------------------------------------------------------------------------

// Asked by the window when it is to close while tasks run: true when the person is asked.
window.__onCloseRequest = () => {
  const running = activeTasks();
  if (!running.length) return false;
  $('close-tasks').textContent = running.map((task) => TASKS[task.name].title).join(', ');
  $('close-dialog').hidden = false;
  $('close-stop').focus();
  return true;
};

// Told by the window once it closes.
window.__onClosing = () => {
  $('close-dialog').hidden = true;
  $('closing').hidden = false;
};

async function stopAndClose() {
  $('close-dialog').hidden = true;
  $('closing').hidden = false;
  await Promise.all(activeTasks().map((task) => call('cancel_task', task.id)));
  window.close();
}

// --- settings ----------------------------------------------------------------------------

function settingInputs() {
  return Array.from(document.querySelectorAll('[data-setting]'));
}

// A number field's value, undefined while it is no whole number in its range.
function readInput(input) {
  if (input.type === 'checkbox') return input.checked;
  if (input.type === 'number') {
    if (input.value === '' || !input.checkValidity()) return undefined;
    return Number(input.value);
  }
  return input.value;
}

// A saved value the field cannot show (a service no longer offered) leaves the field as it is.
function writeInput(input, value) {
  if (value === undefined || value === null) return;
  if (input.type === 'checkbox') input.checked = Boolean(value);
  else if (input.tagName !== 'SELECT' || Array.from(input.options).some((option) => option.value === String(value))) {
    input.value = String(value);
  }
}

// {backend, database, use_system_ssl_ca, ..., sync_options: {...}, export: {...}}; a number
// that is not valid is left out, so that it is never saved.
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
  showMarkdownOptions();
  showExportSummary();
}

let saveTimer = null;
function scheduleSave() {
  clearTimeout(saveTimer);
  saveTimer = setTimeout(() => {
    saveTimer = null;
    call('save_user_config', collectSettings());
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
  const result = await api.get_user_config();
  if (!result.ok) return;
  const config = result.config || {};
  savedOutputDir = typeof config.outputDir === 'string' ? config.outputDir : '';
  showExportSummary();
  if (saveTimer) return;
  if (typeof config.use_system_ssl_ca === 'boolean') $('use_system_ssl_ca').checked = config.use_system_ssl_ca;
  if (typeof config.outputDir === 'string' && config.outputDir) $('output-path').value = config.outputDir;
}

async function loadConfig() {
  const result = await call('get_user_config');
  if (result.ok) applySettings(result.config || {});
}

// The services on offer: the test server only when the program offers it.
async function loadBackends() {
  const result = await call('get_app_info');
  if (!result.ok || !result.backends.includes('china:sandbox')) return;
  const option = document.createElement('option');
  option.value = 'china:sandbox';
  option.textContent = 'Yinxiang Biji test server';
  $('backend').append(option);
}

// --- checks before anything is saved or started -------------------------------------------

function fieldLabel(input) {
  return document.querySelector(`label[for="${input.id}"]`).textContent;
}

function numberProblem(input) {
  if (input.value !== '' && input.checkValidity()) return '';
  return `"${fieldLabel(input)}" must be a whole number from ${input.min} to ${input.max}.`;
}

function markNumber(input) {
  const problem = numberProblem(input);
  input.classList.toggle('invalid', Boolean(problem));
  input.setAttribute('aria-invalid', String(Boolean(problem)));
  if (problem) showStatus(problem, true);
  else if ($('status').textContent.startsWith(`"${fieldLabel(input)}"`)) showStatus('');
}

// The number fields must hold values in their ranges before anything is started.
function numbersAreValid() {
  for (const input of document.querySelectorAll('input[type="number"]')) {
    const problem = numberProblem(input);
    if (!problem) continue;
    const details = input.closest('details');
    if (details) details.open = true;
    input.focus();
    markNumber(input);
    return false;
  }
  return true;
}

// A first look at a schedule text; the program reads it in full before saving it.
function scheduleProblem(text) {
  const count = /^(\d+)\s*([hm])$/i.exec(text);
  if (count) return Number(count[1]) >= 1 ? '' : 'The count before h or m must be 1 or more.';
  if (text.toLowerCase() === 'daily') return '';
  const fields = text.split(/\s+/);
  if (fields.length === 5 && fields.every((field) => /^[0-9a-z*,/-]+$/i.test(field))) return '';
  return 'Enter a crontab expression of five fields: minute, hour, day of month, month and day of week, ' +
    'for example 0 */6 * * *.';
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

function showMarkdownOptions() {
  $('markdown-options').hidden = !$('export_md').checked;
}

// A past state holds the notes deleted since among the others: the two do not go together.
function showAsOfChoice() {
  const past = Boolean($('as_of').value);
  $('include_deleted').disabled = past;
  $('as-of-deleted').hidden = !past;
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
  const which = (notebooks.length ? `of the notebooks ${notebooks.join(', ')}` : 'of all notebooks') +
    (settings.include_deleted ? ' and the notes deleted in Evernote' : '');
  const tagged = tags.length ? `, only notes tagged ${tags.join(', ')}` : '';
  const folder = savedOutputDir || 'the folder "output" in the Varnholt folder';
  summary.textContent = `Updates ${what} ${which}${tagged} in ${folder}. ` +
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
  const status = await call('get_scheduler_status');
  if (!status.ok) {
    showScheduleMessage(`The schedule cannot be read: ${status.error}`, true);
    return;
  }
  if (!scheduleFormLoaded) {
    applyScheduleForm(status);
    scheduleFormLoaded = true;
  }
  renderSchedule(status);
}

function selectedInterval() {
  const preset = $('scheduler-interval').value;
  return preset === 'custom' ? $('scheduler-cron').value.trim() : preset;
}

async function enableSchedule(button) {
  const interval = selectedInterval();
  const problem = scheduleProblem(interval);
  if (problem) {
    $('scheduler-cron').focus();
    showScheduleMessage(problem, true);
    return;
  }
  button.disabled = true;
  showScheduleMessage('');
  const result = await call('enable_scheduler', {
    ...databaseOptions(),
    interval,
    run_on_startup: $('scheduler-run-on-startup').checked,
    auto_export: $('scheduler-auto-export').checked,
  });
  showScheduleMessage(result.ok ? 'Schedule saved.' : `The schedule was not saved: ${result.error}`, !result.ok);
  button.disabled = false;
  refreshSchedule();
}

async function disableSchedule(button) {
  button.disabled = true;
  const result = await call('disable_scheduler');
  showScheduleMessage(result.ok ? 'Automatic downloads are off.' : `Not turned off: ${result.error}`, !result.ok);
  button.disabled = false;
  refreshSchedule();
}

async function runScheduledSyncNow() {
  const result = await call('run_sync_now', databaseOptions());
  if (result.ok) showScheduleMessage('A download is queued; its result appears below.');
  else showScheduleMessage(`No download was started: ${result.error}`, true);
}

// --- calls -------------------------------------------------------------------------------

// Every operation answers {ok, ...}; a failure is also noted in the activity log.
async function call(operation, ...args) {
  let result;
  try {
    result = api ? await api[operation](...args) : { ok: false, error: 'This page works only inside Varnholt.' };
  } catch (error) {
    result = { ok: false, error: error.message };
  }
  if (!result.ok) appendLog(`ERROR: ${result.error}`);
  return result;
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

function exportOptions() {
  const settings = collectSettings().export || {};
  const options = { ...databaseOptions(), output_path: $('output-path').value.trim() || 'output' };
  for (const flag of EXPORT_FLAGS) options[flag] = Boolean(settings[flag]);
  options.markdown_style = settings.markdown_style || 'basic';
  options.notebooks = splitNames(settings.notebooks_filter || '');
  options.tags = splitNames(settings.tags_filter || '');
  const asOf = $('as_of').value;
  if (asOf) {
    options.as_of = asOf;
    options.include_deleted = false;
  }
  return options;
}

// 1536 -> "1.5 KB": the size of the history in the backup file.
function readableSize(bytes) {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let size = Number(bytes) || 0;
  let unit = 0;
  while (size >= 1024 && unit < units.length - 1) {
    size /= 1024;
    unit += 1;
  }
  return `${unit && size < 10 ? size.toFixed(1) : Math.round(size)} ${units[unit]}`;
}

function showHistory(stats) {
  const history = $('stat-history');
  if (!stats) {
    history.textContent = '–';
    return;
  }
  const versions = document.createElement('small');
  versions.textContent = stats.history_versions === 1 ? '1 kept version' : `${stats.history_versions} kept versions`;
  history.replaceChildren(readableSize(stats.history_bytes), versions);
  $('history-enabled').checked = Boolean(stats.history_enabled);
}

function splitNames(text) {
  return text.split(',').map((name) => name.trim()).filter((name) => name);
}

async function refreshStats() {
  if (!api) return;
  const stats = await api.get_stats(databaseOptions());
  const message = $('stats-message');
  if (stats.ok) {
    $('stat-notebooks').textContent = stats.notebooks_count;
    $('stat-notes').textContent = stats.notes_count;
    $('stat-trash').textContent = stats.trash_count;
    $('stat-deleted').textContent = stats.deleted_count;
    showHistory(stats);
    message.textContent = '';
  } else {
    for (const id of ['stat-notebooks', 'stat-notes', 'stat-trash', 'stat-deleted']) $(id).textContent = '–';
    showHistory(null);
    message.textContent = stats.error;
  }
  // The setting belongs to a backup file: it can be changed while one is there.
  $('history-enabled').disabled = !stats.ok || isActive(tasks.history);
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
  for (const input of document.querySelectorAll('input[type="number"]')) {
    input.addEventListener('input', () => markNumber(input));
  }
  $('backend').addEventListener('change', showLoginMode);
  $('database-path').addEventListener('change', refreshStats);
  $('export_md').addEventListener('change', showMarkdownOptions);

  for (const id of TASKS['sign-in'].buttons) {
    $(id).addEventListener('click', () => startTask('sign-in', 'authorize', loginOptions()));
  }
  $('init-db').addEventListener('click', () => {
    const options = { ...loginOptions(), force: $('force').checked };
    const token = $('token').value.trim();
    if (token) options.token = token;
    startTask('init-db', 'init_db', options);
  });
  $('refresh-stats').addEventListener('click', refreshStats);
  $('run-sync').addEventListener('click', () => {
    const settings = collectSettings();
    startTask('sync', 'sync', { ...connectionOptions(), ...(settings.sync_options || {}) });
  });
  $('run-export').addEventListener('click', () => startTask('export', 'export', exportOptions()));
  $('as_of').addEventListener('input', showAsOfChoice);
  // A quick task of its own: it waits while a download uses the backup file.
  $('history-enabled').addEventListener('change', async (event) => {
    const result = await call('set_history', { ...databaseOptions(), enabled: event.currentTarget.checked });
    if (!result.ok) refreshStats();
  });

  $('open-output').addEventListener('click', async () => {
    const result = await call('open_folder', $('output-path').value.trim() || 'output');
    if (!result.ok) showStatus(`The folder cannot be opened: ${result.error}`, true);
  });

  $('clear-log').addEventListener('click', () => $('log').replaceChildren());

  $('scheduler-interval').addEventListener('change', showCronField);
  $('scheduler-auto-export').addEventListener('change', showExportSummary);
  for (const input of settingInputs()) input.addEventListener('change', showExportSummary);
  $('scheduler-enable').addEventListener('click', (event) => enableSchedule(event.currentTarget));
  $('scheduler-disable').addEventListener('click', (event) => disableSchedule(event.currentTarget));
  $('scheduler-run-now').addEventListener('click', runScheduledSyncNow);

  $('close-stop').addEventListener('click', stopAndClose);
  $('close-keep').addEventListener('click', () => {
    $('close-dialog').hidden = true;
  });
}

document.addEventListener('DOMContentLoaded', () => {
  wire();
  showLoginMode();
  showMarkdownOptions();
  showAsOfChoice();
  if (!api) {
    showStatus('This page works only inside the Varnholt application.', true);
    return;
  }
  loadBackends().then(loadConfig).then(refreshStats);
  // The schedule's status changes with its events (window.__onSchedule), not by polling,
  // which would fill the log file with the status calls.
  refreshSchedule();
});
