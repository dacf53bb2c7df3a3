// Video: the ffmpeg tools, probing and transcoding.
import { call } from './call';
import type { FfmpegStatus, VideoProbeResult } from './types';

export const checkFfmpeg = () => call<FfmpegStatus>('check_ffmpeg');

export const downloadFfmpeg = () => call<null>('download_ffmpeg');

export const probeVideo = (mediaId: number) => call<VideoProbeResult>('probe_video', { mediaId });

export const probeVideoByPath = (filePath: string) => call<VideoProbeResult>('probe_video_by_path', { filePath });

export const transcodeVideo = (mediaId: number) => call<string>('transcode_video', { mediaId });

export const getTranscodedPath = (mediaId: number) => call<string | null>('get_transcoded_path', { mediaId });
