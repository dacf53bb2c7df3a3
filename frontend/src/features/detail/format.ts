// The texts of the viewer's info panel and of its date editor.
import { localTime } from '../../lib/dates';

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1024 * 1024) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1024 * 1024 * 1024) return `${(bytes / (1024 * 1024)).toFixed(1)} MB`;
  return `${(bytes / (1024 * 1024 * 1024)).toFixed(2)} GB`;
}

export function formatDuration(seconds: number): string {
  const whole = Math.floor(seconds);
  return `${Math.floor(whole / 60)}:${String(whole % 60).padStart(2, '0')}`;
}

/** A catalogue date text made readable as an ISO-like local date: "T" between date and time, colons in the time. */
function isoLike(text: string): string {
  const blanks = text.split(' ').length - 1;
  if (blanks !== 1) return text.replace(' ', 'T');
  const [date, time] = text.split(' ');
  return `${date}T${time.replace(/-/g, ':')}`;
}

function readDate(text: string): Date | null {
  const iso = isoLike(text);
  if (!/^\d{4}-\d{2}-\d{2}(T\d{2}:\d{2}(:\d{2})?)?/.test(iso)) return null;
  const d = localTime(iso);
  return d && !Number.isNaN(d.getTime()) ? d : null;
}

export function formatDate(text: string | null | undefined): string {
  if (!text) return '-';
  const d = readDate(text);
  if (!d) {
    console.warn('[DetailView] Unreadable date:', text);
    return text;
  }
  return `${d.toLocaleDateString()} ${d.toLocaleTimeString()}`;
}

const two = (n: number) => String(n).padStart(2, '0');

/** The date editor's input (YYYY-MM-DDTHH:MM) for a stored date taken; empty when it does not read. */
export function dateInputValue(text: string | null | undefined): string {
  if (!text) return '';
  const d = readDate(text);
  if (!d) return '';
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}T${two(d.getHours())}:${two(d.getMinutes())}`;
}

/** The stored text (YYYY-MM-DD HH:MM:00) of the editor's input, or null when it does not read. */
export function storedDate(input: string): string | null {
  const m = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})/.exec(input);
  if (!m) return null;
  const d = new Date(+m[1], +m[2] - 1, +m[3], +m[4], +m[5]);
  if (Number.isNaN(d.getTime())) return null;
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}:00`;
}

export const formatFocal = (v: number | null) => (v == null ? '-' : `${Math.round(v)}mm`);
export const formatAperture = (v: number | null) => (v == null ? '-' : `f/${v.toFixed(1)}`);

export function formatCoordinates(lat: number | null, lon: number | null): string | null {
  if (lat == null || lon == null || lat === 0 || lon === 0) return null;
  return `${lat.toFixed(6)}, ${lon.toFixed(6)}`;
}

export function formatDownload(p: { bytes_downloaded: number; total_bytes: number | null; percent: number }): string {
  let text = formatSize(p.bytes_downloaded);
  if (p.total_bytes) text += ` / ${formatSize(p.total_bytes)}`;
  if (p.percent) text += ` (${p.percent.toFixed(1)}%)`;
  return text;
}
