// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { formatDiagnosis } from './diagnosis';

describe('the missing-thumbnail diagnosis', () => {
  it('formats the findings', () => {
    const text = formatDiagnosis({
      total_missing: 3,
      by_type: [['photo', 2], ['video', 1]],
      by_extension: [['jpg', 2]],
      zero_size_count: 0,
      onedrive_count: 1,
      temp_folder_count: 0,
      duplicate_paths: 0,
      test_results: ['ok: a.jpg'],
      samples: [{ id: 7, media_type: 'photo', file_size: 10, file_path: '/a.jpg', file_name: 'a.jpg' }],
    });
    expect(text.split('\n')).toEqual([
      'Total missing thumbnails: 3',
      '',
      'By type: photo: 2, video: 1',
      'By extension: jpg: 2',
      '',
      'Zero-size files: 0',
      'In OneDrive: 1',
      'In TempParent: 0',
      'Duplicate paths: 0',
      '',
      'Test thumbnail generation:',
      '  ok: a.jpg',
      '',
      'Sample files:',
      '  [7] photo (10 bytes) /a.jpg',
    ]);
  });
});
