// The missing-thumbnail diagnosis, for support: the back end's findings as the text of an alert.
import { diagnoseMissingThumbnails, errorMessage, type ThumbnailDiagnosis } from '../../lib/api';
import { notices } from '../../lib/notices.svelte';

export const DIAGNOSIS_SAMPLES = 20;

/** The alert text of the missing-thumbnail diagnosis. */
export function formatDiagnosis(d: ThumbnailDiagnosis): string {
  const pairs = (list: [string, number][]) => list.map(([name, count]) => `${name}: ${count}`).join(', ');
  const lines = [
    `Total missing thumbnails: ${d.total_missing}`,
    '',
    `By type: ${pairs(d.by_type)}`,
    `By extension: ${pairs(d.by_extension)}`,
    '',
    `Zero-size files: ${d.zero_size_count}`,
    `In OneDrive: ${d.onedrive_count}`,
    `In TempParent: ${d.temp_folder_count}`,
    `Duplicate paths: ${d.duplicate_paths}`,
  ];
  if (d.test_results.length > 0) {
    lines.push('', 'Test thumbnail generation:', ...d.test_results.map((r) => `  ${r}`));
  }
  lines.push('', 'Sample files:', ...d.samples.map((s) => `  [${s.id}] ${s.media_type} (${s.file_size} bytes) ${s.file_path}`));
  return lines.join('\n');
}

export async function runDiagnosis(alert: (text: string) => void = (text) => notices.notify(text)): Promise<void> {
  try {
    alert(formatDiagnosis(await diagnoseMissingThumbnails(DIAGNOSIS_SAMPLES)));
  } catch (e) {
    alert(`Diagnostic failed: ${errorMessage(e)}`);
  }
}
