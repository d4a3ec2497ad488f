// The shared sheet: in the desktop shell always a centred dialog over a dimming scrim.
import * as Dialog from "@radix-ui/react-dialog";
import { AnimatePresence, motion, useReducedMotion } from "motion/react";
import type { ReactNode } from "react";

export interface AdaptiveSheetProps {
  title: string;
  open: boolean;
  onClose(): void;
  width?: number;
  children?: ReactNode;
}

const RISE = [0.2, 0.8, 0.2, 1] as const;

export function AdaptiveSheet({ title, open, onClose, width = 460, children }: AdaptiveSheetProps) {
  const still = useReducedMotion();
  return (
    <Dialog.Root open={open} onOpenChange={(next) => !next && onClose()}>
      <AnimatePresence>
        {open && (
          <Dialog.Portal forceMount>
            <Dialog.Overlay asChild forceMount>
              <motion.button
                type="button"
                aria-label="Dismiss"
                className="sheet-scrim"
                onClick={onClose}
                initial={{ opacity: 0 }}
                animate={{ opacity: 1 }}
                exit={{ opacity: 0 }}
                transition={{ duration: still ? 0 : 0.2 }}
              />
            </Dialog.Overlay>
            <Dialog.Content asChild forceMount aria-describedby={undefined}>
              <motion.div
                className="sheet glass"
                style={{ width }}
                initial={{ opacity: 0, y: still ? 0 : 8 }}
                animate={{ opacity: 1, y: 0 }}
                exit={{ opacity: 0, y: still ? 0 : 8 }}
                transition={{ opacity: { duration: still ? 0 : 0.2 }, y: { duration: still ? 0 : 0.26, ease: RISE } }}
              >
                <Dialog.Title>{title}</Dialog.Title>
                {children}
              </motion.div>
            </Dialog.Content>
          </Dialog.Portal>
        )}
      </AnimatePresence>
    </Dialog.Root>
  );
}
