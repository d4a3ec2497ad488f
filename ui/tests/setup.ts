// jsdom draws nothing and says so on every call; pages that draw skip a missing context.
HTMLCanvasElement.prototype.getContext = (() => null) as typeof HTMLCanvasElement.prototype.getContext;
