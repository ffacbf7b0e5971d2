import { HomePage } from './home/HomePage';

export function App() {
  return <HomePage />;
}
