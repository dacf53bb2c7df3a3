// What the application tells the person and asks before a step that cannot be undone, in its own
// window rather than in the browser's alert and confirm boxes (which the window titles with the
// page's address): short notices in a corner that go after a while, and questions in the
// application's confirmation dialog, one at a time.

export type NoticeKind = 'info' | 'error';

export interface Notice {
  id: number;
  text: string;
  kind: NoticeKind;
}

export interface Question {
  /** The dialog's heading. */
  title: string;
  text: string;
  /** The label of the button that says yes. */
  confirmLabel: string;
  /** The yes button removes something. */
  danger: boolean;
}

interface Asked extends Question {
  answer: (yes: boolean) => void;
}

const SHOWN_MS: Record<NoticeKind, number> = { info: 6000, error: 12000 };

export class Notices {
  list = $state.raw<Notice[]>([]);
  private asked = $state.raw<Asked[]>([]);
  private nextId = 1;

  /** The question shown now, if any. */
  get question(): Asked | undefined {
    return this.asked[0];
  }

  /** Shows `text` for a while (an error a little longer); the person may also dismiss it. */
  notify(text: string, kind: NoticeKind = 'info'): void {
    const id = this.nextId++;
    this.list = [...this.list, { id, text, kind }];
    setTimeout(() => this.dismiss(id), SHOWN_MS[kind]);
  }

  dismiss(id: number): void {
    this.list = this.list.filter((notice) => notice.id !== id);
  }

  /** Asks in the application's confirmation dialog; resolves true for yes, false for cancel. */
  ask(text: string, options: Partial<Omit<Question, 'text'>> = {}): Promise<boolean> {
    return new Promise((resolve) => {
      const question: Asked = {
        title: options.title ?? 'Are you sure?',
        text,
        confirmLabel: options.confirmLabel ?? 'OK',
        danger: options.danger ?? false,
        answer: (yes) => {
          this.asked = this.asked.filter((q) => q !== question);
          resolve(yes);
        },
      };
      this.asked = [...this.asked, question];
    });
  }
}

/** The one set of notices of the window, shown by the layout's notice area. */
export const notices = new Notices();
