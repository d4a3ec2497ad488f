// The settings form kit: a page is a column of sections, a section a titled list of rows, a row a
// title and description on the left and one control on the right. The kit owns the look and the
// accessibility wiring (labels and descriptions tied to their controls) so pages only state rows.
import * as AlertDialog from "@radix-ui/react-alert-dialog";
import * as Dialog from "@radix-ui/react-dialog";
import * as RadioGroup from "@radix-ui/react-radio-group";
import * as Switch from "@radix-ui/react-switch";
import "./settings.css";
import { Check, ChevronLeft, ChevronRight } from "lucide-react";
import { useId, useRef, type ComponentPropsWithoutRef, type KeyboardEvent, type ReactNode } from "react";

export function Eyebrow({ text }: { text: string }) {
  return <p className="settings-eyebrow">{text}</p>;
}

export function SettingsSection({ title, description, children }: { title?: string; description?: ReactNode; children: ReactNode }) {
  return (
    <section className="settings-section">
      {title && <Eyebrow text={title} />}
      {description && <p className="settings-description">{description}</p>}
      <div className="settings-rows">{children}</div>
    </section>
  );
}

export interface SettingsRowProps {
  title?: ReactNode;
  description?: ReactNode;
  control?: ReactNode;
  children?: ReactNode;
  titleId?: string;
  descriptionId?: string;
}

export function SettingsRow({ title, description, control, children, titleId, descriptionId }: SettingsRowProps) {
  return (
    <div className="settings-row">
      <div className="settings-row-text">
        {title !== undefined && (
          <p className="settings-row-title" id={titleId}>
            {title}
          </p>
        )}
        {description !== undefined && description !== null && (
          <p className="settings-row-description" id={descriptionId}>
            {description}
          </p>
        )}
        {children}
      </div>
      {control !== undefined && <div className="settings-row-control">{control}</div>}
    </div>
  );
}

export type SwitchSize = "small" | "medium" | "default" | "dialog";

export interface KitSwitchProps extends Omit<ComponentPropsWithoutRef<typeof Switch.Root>, "className" | "children"> {
  /** Settings rows use "medium"; dialogs "dialog"; compact lists "small". */
  size?: SwitchSize;
}

/** The kit's switch: pink when on, in one of four track sizes. */
export function KitSwitch({ size = "default", ...props }: KitSwitchProps) {
  return (
    <Switch.Root {...props} className={`kit-switch kit-switch-${size}`}>
      <Switch.Thumb className="kit-switch-thumb" />
    </Switch.Root>
  );
}

export interface ToggleRowProps {
  title: string;
  description?: ReactNode;
  value?: boolean;
  defaultValue?: boolean;
  onCheckedChange(checked: boolean): void;
  disabled?: boolean;
}

export function ToggleRow({ title, description, value, defaultValue, onCheckedChange, disabled }: ToggleRowProps) {
  const id = useId();
  return (
    <SettingsRow
      title={<label htmlFor={`${id}-switch`}>{title}</label>}
      titleId={`${id}-title`}
      description={description}
      descriptionId={description ? `${id}-description` : undefined}
      control={
        <KitSwitch
          id={`${id}-switch`}
          size="medium"
          checked={value}
          defaultChecked={defaultValue}
          onCheckedChange={onCheckedChange}
          disabled={disabled}
          aria-describedby={description ? `${id}-description` : undefined}
        />
      }
    />
  );
}

export interface ChoiceOption {
  value: string;
  label: string;
}

/** Arrow keys move the choice to the next or previous option and wrap around at either end. */
export function wrapIndex(index: number, step: number, length: number): number {
  return (((index + step) % length) + length) % length;
}

function useWrappingKeys(options: readonly ChoiceOption[], value: string | undefined, onValueChange: (v: string) => void, disabled?: boolean) {
  const refs = useRef<(HTMLButtonElement | null)[]>([]);
  const onKeyDown = (e: KeyboardEvent) => {
    if (disabled || options.length === 0) return;
    const step = e.key === "ArrowRight" || e.key === "ArrowDown" ? 1 : e.key === "ArrowLeft" || e.key === "ArrowUp" ? -1 : 0;
    if (step === 0) return;
    e.preventDefault();
    const current = Math.max(0, options.findIndex((o) => o.value === value));
    const next = wrapIndex(current, step, options.length);
    onValueChange(options[next].value);
    refs.current[next]?.focus();
  };
  return { refs, onKeyDown };
}

export interface SegmentedControlProps {
  label: string;
  options: readonly ChoiceOption[];
  value: string | undefined;
  onValueChange(value: string): void;
  disabled?: boolean;
  className?: string;
}

function ChoiceGroup({ label, options, value, onValueChange, disabled, className }: SegmentedControlProps) {
  const { refs, onKeyDown } = useWrappingKeys(options, value, onValueChange, disabled);
  const focusable = options.some((o) => o.value === value) ? value : options[0]?.value;
  return (
    <div role="radiogroup" aria-label={label} className={className} onKeyDown={onKeyDown} aria-disabled={disabled || undefined}>
      {options.map((o, i) => (
        <button
          key={o.value}
          ref={(el) => {
            refs.current[i] = el;
          }}
          type="button"
          role="radio"
          aria-checked={o.value === value}
          tabIndex={o.value === focusable ? 0 : -1}
          disabled={disabled}
          className={o.value === value ? "is-selected" : undefined}
          onClick={() => onValueChange(o.value)}
        >
          {o.label}
        </button>
      ))}
    </div>
  );
}

export function SegmentedControl(props: SegmentedControlProps) {
  return <ChoiceGroup {...props} className="kit-segmented glass" />;
}

export interface ChoiceChipsRowProps {
  title: string;
  description?: ReactNode;
  options: readonly ChoiceOption[];
  value: string | undefined;
  onValueChange(value: string): void;
  disabled?: boolean;
}

export function ChoiceChipsRow({ title, description, options, value, onValueChange, disabled }: ChoiceChipsRowProps) {
  return (
    <SettingsRow title={title} description={description}>
      <ChoiceGroup label={title} options={options} value={value} onValueChange={onValueChange} disabled={disabled} className="kit-chips" />
    </SettingsRow>
  );
}

export function ValueRow({ title, description, value, onPress }: { title: string; description?: ReactNode; value?: ReactNode; onPress?(): void }) {
  if (!onPress) return <SettingsRow title={title} description={description} control={value} />;
  return (
    <button type="button" className="settings-row settings-value-row" onClick={onPress}>
      <span className="settings-row-text">
        <span className="settings-row-title">{title}</span>
        {description && <span className="settings-row-description">{description}</span>}
      </span>
      <span className="settings-row-value">{value}</span>
      <ChevronRight size={16} aria-hidden="true" />
    </button>
  );
}

export interface RowButtonProps {
  label: string;
  onClick(): void;
  variant?: "default" | "destructive";
  disabled?: boolean;
}

export function RowButton({ label, onClick, variant = "default", disabled }: RowButtonProps) {
  return (
    <button type="button" className={variant === "destructive" ? "kit-row-button is-destructive" : "kit-row-button glass"} onClick={onClick} disabled={disabled}>
      {label}
    </button>
  );
}

export interface ActionRowProps {
  title: string;
  description?: ReactNode;
  actionLabel: string;
  onAction(): void;
  variant?: "default" | "destructive";
  disabled?: boolean;
  children?: ReactNode;
}

export function ActionRow({ title, description, actionLabel, onAction, variant, disabled, children }: ActionRowProps) {
  return (
    <SettingsRow title={title} description={description} control={<RowButton label={actionLabel} onClick={onAction} variant={variant} disabled={disabled} />}>
      {children}
    </SettingsRow>
  );
}

export interface TextFieldRowProps {
  title: string;
  description?: ReactNode;
  value: string;
  onChange(value: string): void;
  placeholder?: string;
  type?: "text" | "url" | "password" | "email";
  mono?: boolean;
  disabled?: boolean;
  onEnter?(): void;
  action?: { label: string; onClick(): void; disabled?: boolean };
  label?: string;
}

export function TextFieldRow({ title, description, value, onChange, placeholder, type = "text", mono, disabled, onEnter, action, label }: TextFieldRowProps) {
  const plain = mono || type === "email";
  return (
    <SettingsRow
      title={title}
      description={description}
      control={
        <span className="settings-field">
          <input
            type={type}
            value={value}
            aria-label={label ?? title}
            placeholder={placeholder}
            disabled={disabled}
            className={mono ? "is-mono" : undefined}
            autoCapitalize={plain ? "off" : undefined}
            autoCorrect={plain ? "off" : undefined}
            spellCheck={plain ? false : undefined}
            onChange={(e) => onChange(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === "Enter" && onEnter) {
                e.preventDefault();
                onEnter();
              }
            }}
          />
          {action && <RowButton label={action.label} onClick={action.onClick} disabled={action.disabled} />}
        </span>
      }
    />
  );
}

export function PathRow({ title, description, path, actions = [] }: { title: string; description?: ReactNode; path: string; actions?: { label: string; onClick(): void; disabled?: boolean }[] }) {
  return (
    <SettingsRow
      title={title}
      description={description}
      control={actions.length ? actions.map((a) => <RowButton key={a.label} label={a.label} onClick={a.onClick} disabled={a.disabled} />) : undefined}
    >
      <p className="settings-path">{path}</p>
    </SettingsRow>
  );
}

export const NEAR_LIMIT = 0.8;

/** The fraction a meter shows: clamped to 0..1 (anything unreadable counts as empty). */
export function meterFraction(fraction: number): number {
  return Number.isFinite(fraction) ? Math.min(1, Math.max(0, fraction)) : 0;
}

export interface MeterRowProps {
  title: string;
  description?: ReactNode;
  nearLimitDescription?: ReactNode;
  value: ReactNode;
  fraction: number;
}

export function MeterRow({ title, description, nearLimitDescription, value, fraction }: MeterRowProps) {
  const shown = meterFraction(fraction);
  const percent = Math.round(shown * 100);
  const text = shown >= NEAR_LIMIT && nearLimitDescription ? nearLimitDescription : description;
  return (
    <SettingsRow title={title} description={text} control={<span className="settings-row-value">{value}</span>}>
      <div className="settings-meter" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={title}>
        <div className="settings-meter-fill" style={{ width: `${percent}%` }} />
      </div>
    </SettingsRow>
  );
}

export function BackLink({ label, onClick }: { label: string; onClick(): void }) {
  return (
    <button type="button" className="settings-back-link" onClick={onClick}>
      <ChevronLeft size={16} aria-hidden="true" />
      {label}
    </button>
  );
}

export function SettingsPage({ title, children }: { title: string; children: ReactNode }) {
  return (
    <div className="settings-page">
      <h1 className="sr-only">{title}</h1>
      {children}
    </div>
  );
}

export function LeadParagraph({ text }: { text: string }) {
  return <p className="settings-lead">{text}</p>;
}

export function Footnote({ text }: { text: ReactNode }) {
  return <p className="settings-footnote">{text}</p>;
}

export interface RadioOption {
  value: string;
  label: string;
  description?: string;
}

export function RadioList({ label, options, value, onValueChange, disabled }: { label: string; options: readonly RadioOption[]; value: string | undefined; onValueChange(value: string): void; disabled?: boolean }) {
  return (
    <RadioGroup.Root className="settings-radio-list" aria-label={label} value={value ?? ""} onValueChange={onValueChange} disabled={disabled} loop>
      {options.map((o) => (
        <RadioGroup.Item key={o.value} value={o.value} className="settings-row settings-radio-row" aria-label={o.label}>
          <span className="settings-row-text">
            <span className="settings-row-title">{o.label}</span>
            {o.description && <span className="settings-row-description">{o.description}</span>}
          </span>
          <span className="settings-radio-mark" aria-hidden="true">
            <RadioGroup.Indicator>
              <Check size={14} />
            </RadioGroup.Indicator>
          </span>
        </RadioGroup.Item>
      ))}
    </RadioGroup.Root>
  );
}

export interface TitledSheetProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  description?: ReactNode;
  children: ReactNode;
}

export function TitledSheet({ open, onOpenChange, title, description, children }: TitledSheetProps) {
  return (
    <Dialog.Root open={open} onOpenChange={onOpenChange}>
      <Dialog.Portal>
        <Dialog.Overlay className="sheet-scrim" />
        <Dialog.Content className="sheet glass settings-sheet" style={{ maxWidth: 440 }}>
          <Dialog.Title className="settings-sheet-title">{title}</Dialog.Title>
          {description ? (
            <Dialog.Description className="sheet-description">{description}</Dialog.Description>
          ) : (
            <Dialog.Description className="sr-only">{title}</Dialog.Description>
          )}
          {children}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

export interface ConfirmDialogProps {
  open: boolean;
  onOpenChange(open: boolean): void;
  title: string;
  body: ReactNode;
  confirmLabel: string;
  onConfirm(): void;
}

export function ConfirmDialog({ open, onOpenChange, title, body, confirmLabel, onConfirm }: ConfirmDialogProps) {
  return (
    <TitledSheet open={open} onOpenChange={onOpenChange} title={title} description={body}>
      <div className="settings-sheet-buttons">
        <RowButton label="Keep" onClick={() => onOpenChange(false)} />
        <RowButton
          label={confirmLabel}
          variant="destructive"
          onClick={() => {
            onOpenChange(false);
            onConfirm();
          }}
        />
      </div>
    </TitledSheet>
  );
}

export interface AlertConfirmProps {
  open: boolean;
  heading: string;
  body: ReactNode;
  confirmLabel?: string;
  onKeep(): void;
  onConfirm(): void;
}

/** A blocking question; dismissing it in any way counts as Keep. */
export function AlertConfirm({ open, heading, body, confirmLabel = "Delete", onKeep, onConfirm }: AlertConfirmProps) {
  return (
    <AlertDialog.Root open={open} onOpenChange={(next) => !next && onKeep()}>
      <AlertDialog.Portal>
        <AlertDialog.Overlay className="sheet-scrim" />
        <AlertDialog.Content className="sheet glass settings-alert" style={{ maxWidth: 400 }}>
          <AlertDialog.Title className="settings-sheet-title">{heading}</AlertDialog.Title>
          <AlertDialog.Description className="sheet-description">{body}</AlertDialog.Description>
          <div className="settings-alert-buttons">
            <AlertDialog.Cancel className="kit-row-button is-outline">Keep</AlertDialog.Cancel>
            <AlertDialog.Action
              className="kit-row-button is-destructive"
              onClick={(e) => {
                // The caller closes the alert; letting it close here would also report Keep.
                e.preventDefault();
                onConfirm();
              }}
            >
              {confirmLabel}
            </AlertDialog.Action>
          </div>
        </AlertDialog.Content>
      </AlertDialog.Portal>
    </AlertDialog.Root>
  );
}
