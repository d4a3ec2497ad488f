// The standard dialog: a header with title and description, the body, a footer, and a close button
// labelled "Close". Unlike the sheet it has no entrance motion; it is for plain confirmations and
// read-only panels.
import * as Dialog from "@radix-ui/react-dialog";
import { X } from "lucide-react";
import type { ReactNode } from "react";

export interface StandardDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  description?: ReactNode;
  footer?: ReactNode;
  children?: ReactNode;
  width?: number;
}

export function StandardDialog({ open, onOpenChange, title, description, footer, children, width = 480 }: StandardDialogProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="sheet-scrim" />
        <Dialog.Content className="sheet glass kit-dialog" style={{ width }} {...(description ? {} : { "aria-describedby": undefined })}>
          <div className="kit-dialog-header">
            <Dialog.Title>{title}</Dialog.Title>
            {description && <Dialog.Description className="sheet-description">{description}</Dialog.Description>}
          </div>
          {children}
          {footer && <div className="kit-dialog-footer">{footer}</div>}
          <Dialog.Close className="kit-dialog-close" aria-label="Close">
            <X size={16} aria-hidden="true" />
          </Dialog.Close>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
