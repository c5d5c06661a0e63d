// The product's word mark. Kept apart from the other small components: the
// first screen shows it before the backend client is loaded.
export function BrandMark({ large = false }: { large?: boolean }) {
  return (
    <div className={large ? 'brand brand-large' : 'brand'}>
      SEL<span>VRAS</span>
    </div>
  );
}
