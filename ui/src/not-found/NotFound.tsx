/** Every route that is not built, and every unknown address. */
export function NotFound() {
  return (
    <main className="page">
      <h1 className="product">404: This page could not be found.</h1>
    </main>
  );
}
