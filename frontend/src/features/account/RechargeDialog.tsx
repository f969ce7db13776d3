// Buying points: pick a package and a payment method, pay by QR code or on
// the payment page in the browser, and wait for the order to be paid.
import { useEffect, useRef, useState } from 'react';
import * as RD from '@radix-ui/react-dialog';
import QRCode from 'qrcode';
import { CheckCircle2, ExternalLink, Loader2, XCircle } from 'lucide-react';
import { useTexts } from '../texts';
import { call } from '../../lib/bridge/bridge';
import { errorText } from '../../core/errors';
import { translator } from '../../lib/i18n/i18n';
import { PAY_METHODS, isPaid, isWebAddress, payMethodLabel } from '../../core/account';
import { useWallet } from '../../stores/account';
import { hasCJK, productName } from '../../core/localize';

interface Product {
  id: number;
  productCode?: string;
  name?: string;
  description?: string;
  price?: number;
  currency?: string;
}

interface Order {
  orderId: number;
  orderNo?: string;
  totalAmount?: number;
  currency?: string;
  payMethod?: string;
  payMode?: string;
  payParams?: string;
}

const POLL_TIMES = 60;
const POLL_MS = 2000;

type Phase = 'choose' | 'creating' | 'paying' | 'paid' | 'failed';

function price(p: { price?: number; totalAmount?: number; currency?: string }) {
  const n = Number(p.price ?? p.totalAmount ?? 0);
  return `${p.currency === 'CNY' || !p.currency ? '¥' : `${p.currency} `}${n.toFixed(2)}`;
}

export default function RechargeDialog({ open, onClose }: { open: boolean; onClose(): void }) {
  const { t, i18n } = useTexts();
  const chinese = i18n.language.startsWith('zh');
  const [products, setProducts] = useState<Product[] | null>(null);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [product, setProduct] = useState<number | null>(null);
  const [method, setMethod] = useState<string>('alipay_page');
  const [phase, setPhase] = useState<Phase>('choose');
  const [order, setOrder] = useState<Order | null>(null);
  const [qr, setQr] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  useEffect(() => {
    if (!open) return;
    setPhase('choose');
    setOrder(null);
    setQr(null);
    setError(null);
    setProducts(null);
    setLoadError(null);
    call<Product[] | null>('GetRechargeProducts').then(
      (list) => {
        if (!alive.current) return;
        const got = Array.isArray(list) ? list : [];
        setProducts(got);
        setProduct(got[0]?.id ?? null);
      },
      (err) => {
        if (!alive.current) return;
        setProducts([]);
        setLoadError(errorText(err, translator));
      },
    );
  }, [open]);

  // Polls the order while the dialog shows it; closing the dialog stops.
  useEffect(() => {
    if (phase !== 'paying' || !order) return;
    let stopped = false;
    let timer: ReturnType<typeof setTimeout> | undefined;
    let tries = 0;
    const poll = async () => {
      tries++;
      try {
        const status = await call<{ paymentStatus?: string; orderStatus?: string }>('QueryRechargeOrder', order.orderId);
        if (stopped) return;
        if (isPaid(status)) {
          setPhase('paid');
          void useWallet.getState().refresh();
          return;
        }
      } catch {
        if (!stopped) setPhase('failed');
        return;
      }
      if (tries >= POLL_TIMES) setPhase('failed');
      else timer = setTimeout(() => void poll(), POLL_MS);
    };
    timer = setTimeout(() => void poll(), POLL_MS);
    return () => {
      stopped = true;
      clearTimeout(timer);
    };
  }, [phase, order]);

  const openPage = (url: string | undefined) => {
    if (isWebAddress(url)) void call('OpenURL', url).catch(() => {});
  };

  const place = async () => {
    if (product === null) return;
    setPhase('creating');
    setError(null);
    try {
      const got = await call<Order | null>('CreateRechargeOrder', product, method);
      if (!got) throw new Error('API_ERROR');
      if (!alive.current) return;
      setOrder(got);
      if (got.payMode === 'qr') {
        setQr(await QRCode.toDataURL(got.payParams ?? '', { width: 200, margin: 1, errorCorrectionLevel: 'M' }));
      } else {
        openPage(got.payParams);
      }
      setPhase('paying');
    } catch (err) {
      if (!alive.current) return;
      setError(errorText(err, translator));
      setPhase('choose');
    }
  };

  const methodName = payMethodLabel(order?.payMethod || method, translator);
  return (
    <RD.Root open={open} onOpenChange={(o) => !o && onClose()}>
      <RD.Portal>
        <RD.Overlay className="overlay" />
        <RD.Content className="dialog recharge" aria-describedby={undefined}>
          <RD.Title>{phase === 'choose' || phase === 'creating' ? t('wallet:recharge') : t('wallet:paymentTitle')}</RD.Title>
          {(phase === 'choose' || phase === 'creating') && (
            <>
              {products === null ? (
                <p>{t('common:loading')}</p>
              ) : products.length === 0 ? (
                <p className={loadError ? 'errline' : ''} role={loadError ? 'alert' : undefined}>{loadError ?? t('accountPage:noProducts')}</p>
              ) : (
                <fieldset className="choices">
                  <legend>{t('accountPage:choosePackage')}</legend>
                  {products.map((p) => (
                    <label key={p.id} className={`pick${product === p.id ? ' on' : ''}`}>
                      <input type="radio" name="product" checked={product === p.id} onChange={() => setProduct(p.id)} />
                      <span className="pick-text">
                        <span className="pick-name">{productName(p, translator, chinese)}</span>
                        {p.description && (chinese || !hasCJK(p.description)) && <span className="dim pick-desc">{p.description}</span>}
                      </span>
                      <span className="num pick-price">{price(p)}</span>
                    </label>
                  ))}
                </fieldset>
              )}
              {products !== null && products.length > 0 && (
                <fieldset className="choices inline">
                  <legend>{t('wallet:choosePayMethod')}</legend>
                  {PAY_METHODS.map((m) => (
                    <label key={m} className={`pick small${method === m ? ' on' : ''}`}>
                      <input type="radio" name="method" checked={method === m} onChange={() => setMethod(m)} />
                      <span>{payMethodLabel(m, translator)}</span>
                    </label>
                  ))}
                </fieldset>
              )}
              {error && <p className="errline" role="alert">{error}</p>}
              <div className="buttons">
                <button type="button" className="btn" onClick={onClose}>
                  {t('common:cancel')}
                </button>
                <button type="button" className="btn primary" disabled={product === null || phase === 'creating'} onClick={() => void place()}>
                  {phase === 'creating' ? (
                    <>
                      <Loader2 size={16} className="spin" aria-hidden /> {t('wallet:creatingOrder')}
                    </>
                  ) : (
                    t('wallet:placeOrder')
                  )}
                </button>
              </div>
            </>
          )}
          {phase !== 'choose' && phase !== 'creating' && order && (
            <div className="paybox">
              <div className="num pay-amount">{price(order)}</div>
              {order.orderNo && <div className="dim num order-no">{t('accountPage:orderNo', { no: order.orderNo })}</div>}
              {phase === 'paying' && qr && (
                <>
                  <img src={qr} width={200} height={200} alt={t('wallet:paymentHintQr', { method: methodName })} className="qr" />
                  <p>{t('wallet:paymentHintQr', { method: methodName })}</p>
                </>
              )}
              {phase === 'paying' && !qr && (
                <>
                  <p>{t('wallet:paymentHintRedirect', { method: methodName })}</p>
                  <button type="button" className="btn" disabled={!isWebAddress(order.payParams)} onClick={() => openPage(order.payParams)}>
                    <ExternalLink size={16} aria-hidden /> {t('wallet:openInBrowser')}
                  </button>
                </>
              )}
              {phase === 'paying' && (
                <p className="dim" role="status">
                  <Loader2 size={14} className="spin" aria-hidden /> {t('wallet:rechargePolling')}
                </p>
              )}
              {phase === 'paid' && (
                <p className="okline big" role="status">
                  <CheckCircle2 size={20} aria-hidden /> {t('wallet:paymentPaid')}
                </p>
              )}
              {phase === 'failed' && (
                <p className="errline big" role="alert">
                  <XCircle size={20} aria-hidden /> {t('wallet:paymentFailed')}
                </p>
              )}
              <div className="buttons">
                <button type="button" className={`btn${phase === 'paying' ? '' : ' primary'}`} onClick={onClose}>
                  {phase === 'paid' ? t('common:done') : phase === 'failed' ? t('common:close') : t('common:cancel')}
                </button>
              </div>
            </div>
          )}
        </RD.Content>
      </RD.Portal>
    </RD.Root>
  );
}
