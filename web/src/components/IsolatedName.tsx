import { markedPieces } from './hiddenCharacters';
import './overlays.css';

export interface IsolatedNameProps {
  name: string;
  className?: string;
}

/**
 * A name that came from outside (a file, a folder, a path, a tag): isolated
 * so that its direction never reorders the text around it, with every
 * character that draws nothing or reorders shown as its marked code point.
 */
export function IsolatedName({ name, className }: IsolatedNameProps) {
  return (
    <bdi className={className ? `isolated-name ${className}` : 'isolated-name'}>
      {markedPieces(name).map((piece, index) =>
        piece.hidden ? (
          <span key={index} className="hidden-character" title={piece.code}>
            {piece.code}
          </span>
        ) : (
          piece.text
        ),
      )}
    </bdi>
  );
}
