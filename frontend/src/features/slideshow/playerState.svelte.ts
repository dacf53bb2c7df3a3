// The state of the full-screen slideshow player: what is shown, the play order, the advance and
// controls timers, the change of item with its transition, and the preloading of what follows.
// Library mode plays MediaItems (previews, or thumbnails for videos); file mode plays the files a
// saved profile produced, videos included, to their end.
import {
  assetUrl,
  downloadCloudFile,
  ensurePreview,
  getCloudStatus,
  getPreviewPath,
  getThumbnailData,
  probeVideoByPath,
  type MediaItem,
  type SlideshowFile,
  type SlideshowProfile,
} from '../../lib/api';
import { buildPlayOrder, following, step, timerLength, type Cursor, type OrderRules } from './playOrder';
import { ignoreError } from '../../lib/ignoreError';

export const CHANGE_MS = 300;
export const CONTROLS_MS = 3000;

/** What the player needs of the page it runs in; tests give their own. */
export interface PlayerEnv {
  /** Resolves once the picture has loaded or failed to load. */
  loadImage(url: string): Promise<void>;
  requestFullscreen(): Promise<void>;
  exitFullscreen(): Promise<void>;
  isFullscreen(): boolean;
  random(): number;
}

export const browserEnv = (element: () => HTMLElement | undefined): PlayerEnv => ({
  loadImage: (url) =>
    new Promise((resolve) => {
      const img = new Image();
      img.onload = img.onerror = () => resolve();
      img.src = url;
    }),
  requestFullscreen: async () => {
    const el = element();
    if (el?.requestFullscreen) await el.requestFullscreen();
  },
  exitFullscreen: () => document.exitFullscreen(),
  isFullscreen: () => document.fullscreenElement != null,
  random: Math.random,
});

export interface ShowInput {
  items: MediaItem[];
  folderMedia: SlideshowFile[];
  profile: SlideshowProfile | null;
  startIndex: number;
}

const delay = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class PlayerState {
  index = $state(0);
  playing = $state(true);
  shuffle = $state(false);
  loop = $state(true);
  intervalMs = $state(5000);
  transition = $state('fade');
  muted = $state(false);
  controlsVisible = $state(true);
  src = $state('');
  currentIsVideo = $state(false);
  transitioning = $state(false);
  direction = $state<'next' | 'prev'>('next');
  videoPlaying = $state(false);
  fullscreen = $state(false);
  started = $state(false);
  items = $state.raw<MediaItem[]>([]);
  folderMedia = $state.raw<SlideshowFile[]>([]);

  order: number[] = [];
  position = 0;
  readonly preloaded = new Set<string>();
  /** The video element while a file-mode video is shown. */
  video: HTMLVideoElement | null = null;
  onClose: () => void = () => {};

  private advanceTimer: ReturnType<typeof setTimeout> | null = null;
  private controlsTimer: ReturnType<typeof setTimeout> | null = null;
  /** Counts loads, so that a slow one never overwrites what a later one showed. */
  private loads = 0;

  constructor(private readonly env: PlayerEnv) {}

  get fileMode(): boolean {
    return this.folderMedia.length > 0;
  }
  get count(): number {
    return this.fileMode ? this.folderMedia.length : this.items.length;
  }
  private get current(): MediaItem | SlideshowFile | undefined {
    return this.fileMode ? this.folderMedia[this.index] : this.items[this.index];
  }
  get mediaType(): string {
    return this.current?.media_type ?? 'photo';
  }
  get fileName(): string {
    return this.current?.file_name ?? '';
  }
  private get rules(): OrderRules {
    return { count: this.count, shuffle: this.shuffle, loop: this.loop, order: this.order };
  }
  private get cursor(): Cursor {
    return { index: this.index, position: this.position };
  }

  /** Starts a show of the input's list; does nothing while one runs or when the list is empty. */
  start(input: ShowInput): void {
    this.items = input.items;
    this.folderMedia = input.folderMedia;
    if (this.started || this.count === 0) return;
    this.started = true;
    this.index = input.startIndex;
    const p = input.profile;
    if (p) {
      this.intervalMs = p.interval_seconds * 1000;
      this.transition = p.transition_type;
      this.shuffle = p.shuffle;
      this.muted = p.video_mute;
      this.loop = true;
    }
    this.buildOrder();
    void this.load();
    this.env.requestFullscreen().catch((e) => console.warn('Could not enter fullscreen:', e));
    this.showControls();
    if (!this.currentIsVideo) this.startTimer();
    void this.preload();
  }

  /** Ends the show (the page hid the player). */
  stop(): void {
    if (!this.started) return;
    this.started = false;
    this.stopTimer();
    this.leaveFullscreen();
    this.currentIsVideo = false;
    this.src = '';
    this.preloaded.clear();
  }

  /** The close button, Escape, or full screen left: the page is asked to hide the player. */
  close(): void {
    this.stopTimer();
    this.videoPlaying = false;
    this.leaveFullscreen();
    this.onClose();
  }

  /** Timers off for good (the component goes away). */
  destroy(): void {
    this.stopTimer();
    if (this.controlsTimer) clearTimeout(this.controlsTimer);
    this.controlsTimer = null;
  }

  fullscreenChanged(): void {
    this.fullscreen = this.env.isFullscreen();
    if (!this.fullscreen && this.started) this.close();
  }

  private leaveFullscreen(): void {
    if (!this.env.isFullscreen()) return;
    this.env.exitFullscreen().catch((e) => console.warn('Could not exit fullscreen:', e));
  }

  private buildOrder(): void {
    this.order = buildPlayOrder(this.count, this.shuffle, this.env.random);
    if (this.shuffle && this.order.length > 0) this.index = this.order[0];
    this.position = 0;
  }

  startTimer(): void {
    this.stopTimer();
    if (!this.playing || this.count <= 1 || this.currentIsVideo) return;
    this.advanceTimer = setTimeout(() => {
      this.advanceTimer = null;
      void this.advance();
    }, timerLength(this.intervalMs));
  }

  stopTimer(): void {
    if (this.advanceTimer) clearTimeout(this.advanceTimer);
    this.advanceTimer = null;
  }

  /** Loads the item at the current index into `src`; false when an unplayable video was skipped. */
  async load(): Promise<boolean> {
    const load = ++this.loads;
    const shown = (src: string) => {
      if (load === this.loads) this.src = src;
    };
    this.currentIsVideo = this.mediaType === 'video';
    if (this.fileMode) {
      const entry = this.folderMedia[this.index];
      if (!entry) return true;
      if (this.currentIsVideo) {
        const probe = await probeVideoByPath(entry.path).catch((e) => ignoreError(e, 'Video probe failed: played as a video', null));
        if (probe && !probe.is_real_video) {
          // A still picture after all: it stays for the interval like any other.
          this.currentIsVideo = false;
          if (this.playing) this.startTimer();
          shown(assetUrl(entry.path));
          return true;
        }
        if (probe && !probe.can_play_native) {
          console.debug(`[Slideshow] Skipping unplayable video: ${entry.file_name} (codec: ${probe.codec})`);
          if (!this.playing) return true;
          void this.advance();
          return false;
        }
        this.stopTimer();
        this.videoPlaying = true;
      }
      shown(assetUrl(entry.path));
      return true;
    }
    const item = this.items[this.index];
    if (!item) return true;
    // A library video shows its thumbnail and, like a picture, stays for the interval.
    this.currentIsVideo = false;
    if (item.media_type === 'video') {
      shown(await getThumbnailData(item.id).catch((e) => ignoreError(e, 'No thumbnail of the video: shown blank', '')));
      return true;
    }
    try {
      shown(assetUrl(await getPreviewPath(item.id)));
    } catch (e) {
      ignoreError(e, 'No stored preview: the thumbnail shows while one is made');
      shown(await getThumbnailData(item.id).catch((e) => ignoreError(e, 'No thumbnail either: shown blank', '')));
      ensurePreview(item.id).catch((e) => ignoreError(e, 'Preview not made: the thumbnail stays'));
    }
    return true;
  }

  async advance(): Promise<void> {
    const next = step(this.cursor, this.rules, 1);
    if (!next) {
      this.stopTimer();
      this.playing = false;
      return;
    }
    await this.change(next, 'next');
  }

  async back(): Promise<void> {
    const prev = step(this.cursor, this.rules, -1);
    if (prev) await this.change(prev, 'prev');
  }

  private async change(to: Cursor, direction: 'next' | 'prev'): Promise<void> {
    this.stopTimer();
    this.direction = direction;
    this.transitioning = true;
    this.videoPlaying = false;
    await delay(CHANGE_MS);
    if (!this.started) return;
    this.index = to.index;
    this.position = to.position;
    // A skipped video has moved on by itself.
    if (!(await this.load()) || !this.started) return;
    if (!this.currentIsVideo && this.src) await this.env.loadImage(this.src);
    this.transitioning = false;
    if (!this.currentIsVideo && this.playing) this.startTimer();
    void this.preload();
  }

  togglePlay(): void {
    this.playing = !this.playing;
    if (this.playing) {
      if (this.fileMode && this.currentIsVideo && this.video) {
        this.videoPlaying = true;
        this.video.play().catch((e) => ignoreError(e, 'The video did not resume'));
      } else {
        this.startTimer();
      }
    } else {
      this.video?.pause();
      this.stopTimer();
    }
    this.showControls();
  }

  toggleShuffle(): void {
    this.shuffle = !this.shuffle;
    this.buildOrder();
    this.showControls();
  }

  toggleLoop(): void {
    this.loop = !this.loop;
    this.showControls();
  }

  toggleMute(): void {
    this.muted = !this.muted;
    if (this.video) this.video.muted = this.muted;
    this.showControls();
  }

  setSpeed(seconds: number): void {
    this.intervalMs = seconds * 1000;
    if (this.playing && !this.currentIsVideo) this.startTimer();
    this.showControls();
  }

  toggleTransition(): void {
    this.transition = this.transition === 'slide' ? 'fade' : 'slide';
    this.showControls();
  }

  showControls(): void {
    this.controlsVisible = true;
    if (this.controlsTimer) clearTimeout(this.controlsTimer);
    this.controlsTimer = setTimeout(() => {
      this.controlsTimer = null;
      if (this.playing && !this.videoPlaying) this.controlsVisible = false;
    }, CONTROLS_MS);
  }

  /** The shown video can play: it starts when the show is playing. */
  videoReady(): void {
    if (!this.video || !this.playing) return;
    this.video.muted = this.muted;
    this.video.play().catch((e) => ignoreError(e, 'The video did not start'));
  }

  videoEnded(): void {
    this.videoPlaying = false;
    if (this.playing) void this.advance();
  }

  videoFailed(): void {
    console.debug('[Slideshow] Video playback error, skipping to next');
    this.videoPlaying = false;
    if (this.playing) void this.advance();
  }

  /** Handles a key of the window while the player is shown; true when it was one of the player's. */
  key(key: string): boolean {
    switch (key) {
      case 'Escape':
        this.close();
        return true;
      case ' ':
        this.togglePlay();
        return true;
      case 'ArrowRight':
        void this.advance();
        this.showControls();
        return true;
      case 'ArrowLeft':
        void this.back();
        this.showControls();
        return true;
      case 's':
      case 'S':
        this.toggleShuffle();
        return true;
      case 'l':
      case 'L':
        this.toggleLoop();
        return true;
      case 'm':
      case 'M':
        this.toggleMute();
        return true;
    }
    return false;
  }

  /** Preloads up to three following pictures, one after the other; failures are ignored. */
  async preload(): Promise<void> {
    for (const index of following(this.cursor, this.rules)) {
      if (!this.started) return;
      try {
        if (this.fileMode) {
          const entry = this.folderMedia[index];
          if (!entry || entry.media_type === 'video' || !entry.path || this.preloaded.has(entry.path)) continue;
          this.preloaded.add(entry.path);
          const status = await getCloudStatus(entry.path);
          if (status.is_cloud && !status.is_available) await downloadCloudFile(entry.path);
          await this.env.loadImage(assetUrl(entry.path));
        } else {
          const item = this.items[index];
          if (!item || item.media_type === 'video' || this.preloaded.has(`lib:${item.id}`)) continue;
          this.preloaded.add(`lib:${item.id}`);
          await this.env.loadImage(assetUrl(await ensurePreview(item.id)));
        }
      } catch (e) {
        ignoreError(e, 'Preload failed: the picture loads when shown');
      }
    }
  }
}
